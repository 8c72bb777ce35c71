#include "image/layout.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "image/choice.h"
#include "image/digest.h"
#include "sys/dirreader.h"
#include "sys/format.h"
#include "sys/fs.h"
#include "sys/openat2.h"
#include "sys/path.h"
#include "sys/quote.h"

namespace image {
namespace {

constexpr int maxIndexDepth = 4;

std::string blobPath(std::string_view digest) { return "blobs/sha256/" + std::string(digestHex(digest)); }

// The whole of a small file beneath the layout; with a digest, only when its
// content hashes to it.
sys::Result<std::string> readDocument(int layout, const std::string& rel, std::string_view digest) {
  auto fd = openInLayout(layout, rel);
  if (!fd) return sys::Fail(fd.error());
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::Fail(sys::PathError("read", rel, errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (static_cast<std::int64_t>(text.size()) > maxDocument)
      return sys::Fail(sys::Errorf("%s is too large for an image document", sys::QuoteIfNeeded(rel)));
  }
  if (!digest.empty()) {
    Sha256 h;
    h.Update(text);
    if (std::string got = h.Digest(); got != digest)
      return sys::Fail(
          sys::Errorf("blob %s does not match its digest (its content is %s)", sys::QuoteIfNeeded(digest), got));
  }
  return text;
}

sys::Result<std::string> readBlob(int layout, const Descriptor& d) {
  return readDocument(layout, blobPath(d.digest), d.digest);
}

sys::Result<LayoutImage> ociImage(int layout, const ImageChoice& choice) {
  auto index = readDocument(layout, "index.json", "");
  if (!index) return sys::Fail(index.error());
  auto listed = parseIndex(*index, "index.json");
  if (!listed) return sys::Fail(listed.error());
  auto entries = entriesNamed(*listed, choice.ref, "index.json");
  if (!entries) return sys::Fail(entries.error());
  const std::string_view pick = choice.directory ? "oci:DIR:REF" : "oci-archive:FILE:REF";
  std::string what = "index.json";
  for (int depth = 0;; ++depth) {
    auto chosen = chooseManifest(*entries, hostPlatform(), what, pick);
    if (!chosen) return sys::Fail(chosen.error());
    const Descriptor& d = **chosen;
    auto doc = readBlob(layout, d);
    if (!doc) return sys::Fail(doc.error());
    what = (isIndexMediaType(d.mediaType) ? "index " : "manifest ") + d.digest;
    if (isManifestMediaType(d.mediaType)) {
      auto manifest = parseManifest(*doc, what);
      if (!manifest) return sys::Fail(manifest.error());
      if (manifest->config.digest.empty()) return sys::Fail(sys::Errorf("%s: no \"config\" descriptor", what));
      LayoutImage out;
      for (const Descriptor& l : manifest->layers) {
        auto compression = layerCompression(l.mediaType);
        if (!compression)
          return sys::Fail(sys::Errorf("layer %s has media type %q, which is not a layer kestrune can unpack", l.digest,
                                       l.mediaType));
        out.layers.push_back({blobPath(l.digest), l.digest, l.size, *compression});
      }
      auto config = readBlob(layout, manifest->config);
      if (!config) return sys::Fail(config.error());
      out.config = std::move(*config);
      out.manifestDigest = d.digest;
      return out;
    }
    if (depth == maxIndexDepth) return sys::Fail(sys::Errorf("%s: indexes nested too deeply", what));
    entries = parseIndex(*doc, what);
    if (!entries) return sys::Fail(entries.error());
  }
}

// The digest a Docker archive's file name promises: "<hex>.json", "<hex>.tar"
// and "blobs/sha256/<hex>" name their content; other names promise nothing.
// A malformed name under blobs/sha256 is kept as it is: it is only compared
// with the content's digest, and its mismatch names it.
std::string digestInName(std::string_view rel) {
  std::string_view base = rel.substr(rel.rfind('/') + 1);
  if (rel.starts_with("blobs/sha256/")) return "sha256:" + std::string(base);
  if (base.ends_with(".json") || base.ends_with(".tar")) base = base.substr(0, base.rfind('.'));
  std::string d = "sha256:" + std::string(base);
  return isSha256Digest(d) ? d : std::string();
}

sys::Result<LayoutImage> dockerImage(int layout, const ImageChoice& choice) {
  auto manifest = readDocument(layout, "manifest.json", "");
  if (!manifest) return sys::Fail(manifest.error());
  auto images = parseDockerManifest(*manifest);
  if (!images) return sys::Fail(images.error());
  auto named = dockerImageNamed(*images, choice.ref);
  if (!named) return sys::Fail(named.error());
  const DockerImage& image = **named;
  std::string configDigest = digestInName(image.config);
  auto config = readDocument(layout, image.config, configDigest);
  if (!config) return sys::Fail(config.error());
  auto diffIDs = parseDiffIDs(*config, image.config);
  if (!diffIDs) return sys::Fail(diffIDs.error());
  if (diffIDs->size() != image.layers.size())
    return sys::Fail(sys::Errorf("manifest.json lists %d layers, its config %q %d",
                                 static_cast<int>(image.layers.size()), image.config,
                                 static_cast<int>(diffIDs->size())));
  LayoutImage out;
  for (size_t i = 0; i < image.layers.size(); ++i) {
    // A layer named by its digest may be compressed; the config's diff ID
    // is the hash of the uncompressed tar that such archives hold.
    std::string digest = image.layers[i].starts_with("blobs/sha256/") ? digestInName(image.layers[i]) : (*diffIDs)[i];
    if (digest.empty()) return sys::Fail(sys::Errorf("manifest.json: unsupported layer name %q", image.layers[i]));
    out.layers.push_back({image.layers[i], digest, -1, Compression{nullptr, true}});
  }
  out.config = std::move(*config);
  return out;
}

}  // namespace

sys::Result<sys::Fd> openInLayout(int layout, const std::string& rel) {
  auto notInside = [&] {
    return sys::Fail(sys::Errorf("%s is not a file inside the image layout", sys::QuoteIfNeeded(rel)));
  };
  // Only looked at first: opening a device node or a FIFO that an archive
  // unpacked by root holds could block, or set off what the device does.
  sys::Fd at = sys::OpenAt2(layout, rel.c_str(), O_PATH, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  if (!at) {
    // EXDEV: "..", an absolute name or a link that leads out; ELOOP: a loop of links.
    if (errno == EXDEV || errno == ELOOP) return notInside();
    return sys::Fail(sys::PathError("open", rel, errno));
  }
  struct stat st;
  if (::fstat(at.get(), &st) != 0) return sys::Fail(sys::PathError("stat", rel, errno));
  if (!S_ISREG(st.st_mode)) return notInside();
  sys::Fd fd(::open(sys::Format("/proc/self/fd/%d", at.get()).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sys::Fail(sys::PathError("open", rel, errno));
  return fd;
}

sys::Result<LayoutKind> detectLayout(int dirFd, const std::string& dir) {
  bool dockerManifest = false;
  sys::DirReader reader(dirFd);
  sys::DirEntryRef e;
  while (reader.Next(&e)) {
    if (e.type != DT_REG) continue;
    if (e.name == "oci-layout") return LayoutKind::Oci;
    if (e.name == "manifest.json") dockerManifest = true;
  }
  if (auto failed = reader.Failure(dir)) return sys::Fail(*failed);
  if (!dockerManifest) return LayoutKind::Flat;
  return holdsLayout(dirFd, LayoutKind::Docker) ? LayoutKind::Docker : LayoutKind::Flat;
}

bool holdsLayout(int layout, LayoutKind kind) {
  switch (kind) {
    case LayoutKind::Oci: return openInLayout(layout, "oci-layout").has_value();
    case LayoutKind::Docker: {
      // A root filesystem may well hold a manifest.json of its own (a web
      // application's, say); only one that lists images makes a Docker archive.
      auto text = readDocument(layout, "manifest.json", "");
      return text && parseDockerManifest(*text);
    }
    case LayoutKind::Flat: break;
  }
  return false;
}

sys::Result<LayoutImage> layoutImage(int layout, LayoutKind kind, const ImageChoice& choice) {
  switch (kind) {
    case LayoutKind::Oci: return ociImage(layout, choice);
    case LayoutKind::Docker: return dockerImage(layout, choice);
    case LayoutKind::Flat: break;
  }
  return sys::Fail("a root filesystem has no layers");
}

}  // namespace image
