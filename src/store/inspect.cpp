// What the store knows of one image, for kestrune inspect.
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "image/image.h"
#include "store/internal.h"
#include "store/shared.h"
#include "store/store.h"
#include "sys/dirreader.h"
#include "sys/dirstack.h"
#include "sys/fs.h"
#include "sys/path.h"
#include "sys/text.h"

namespace store {
namespace {

// image.json is a few hundred bytes; the store writes nothing larger.
constexpr std::size_t maxImageJSON = 64 << 10;

std::string stringMember(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Counts each inode of a tree once, by the blocks it takes; a regular file
// is shared when links to it stand outside the tree, besides the pool's own
// name for it when the image's files are pooled.
class Usage : public sys::TreeVisitor {
 public:
  explicit Usage(bool pooled) : pooled_(pooled) {}

  sys::Result<std::vector<std::string>> Enter(const sys::DirStack& levels) override {
    std::vector<std::string> subdirs;
    sys::DirReader reader(levels.Top());
    sys::DirEntryRef e;
    while (reader.Next(&e)) {
      struct stat st;
      if (::fstatat(levels.Top(), std::string(e.name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) subdirs.emplace_back(e.name);
      auto [it, isNew] =
          inodes_.try_emplace(st.st_ino, Inode{st.st_nlink, 0, static_cast<std::uint64_t>(st.st_blocks) * 512,
                                               S_ISREG(st.st_mode) && (st.st_mode & 022) == 0});
      ++it->second.seen;
    }
    return subdirs;
  }
  // One we may not read is passed over.
  sys::Result<sys::Fd> Open(const sys::DirStack& levels, const std::string& name) override {
    return sys::Fd(::openat(levels.Top(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }

  void total(std::uint64_t* alone, std::uint64_t* shared) const {
    for (const auto& [ino, i] : inodes_) {
      const nlink_t own = i.seen + (pooled_ && i.poolable ? 1 : 0);
      (i.links > own ? *shared : *alone) += i.bytes;
    }
  }

 private:
  struct Inode {
    nlink_t links;
    nlink_t seen;
    std::uint64_t bytes;
    bool poolable;
  };
  bool pooled_;
  std::map<ino_t, Inode> inodes_;
};

}  // namespace

sys::Result<ImageInfo> Store::Inspect(std::string_view name) const {
  auto rootfs = RootFS(name);
  if (!rootfs) return sys::Fail(rootfs.error());
  auto image = openImage(*this, name);
  if (!image) return sys::Fail(image.error());
  ImageInfo info{std::string(name), "", "", "", std::nullopt, {}, 0, 0};
  auto meta = readImageFile(*image, "image.json", maxImageJSON);
  if (!meta) return sys::Fail(meta.error());
  // An image made by hand may lack it; what it does not say stays empty.
  nlohmann::json doc = nlohmann::json::parse(*meta, nullptr, /*allow_exceptions=*/false);
  if (doc.is_object()) {
    info.Source = stringMember(doc, "source");
    info.CreatedAt = stringMember(doc, "createdAt");
  }
  auto digest = readImageFile(*image, image::ManifestDigestFile, 256);
  if (!digest) return sys::Fail(digest.error());
  info.ManifestDigest = std::string(sys::TrimSpace(*digest));
  auto config = image::ReadImageConfig(image->dirFd.get(), image->dir);
  if (!config) return sys::Fail(config.error());
  info.Config = std::move(*config);
  auto layers = readImageLayers(image->dirFd.get(), image->dir);
  if (!layers) return sys::Fail(layers.error());
  bool pooled = false;
  for (const image::LayerUsed& l : layers->layers) {
    info.Layers.push_back({l.digest, l.size});
    pooled = pooled || (l.kept && l.archive.empty());
  }
  sys::Fd top = reopenDir(image->rootfsFd.get());
  if (!top) return sys::Fail(sys::PathError("open", image->rootfs, errno));
  struct stat st;
  if (::fstat(top.get(), &st) == 0) info.BytesAlone += static_cast<std::uint64_t>(st.st_blocks) * 512;
  Usage usage(pooled);
  sys::DirStack levels(image->rootfs, std::move(top));
  if (auto walked = sys::WalkTree(levels, usage); !walked) return sys::Fail(walked.error());
  usage.total(&info.BytesAlone, &info.BytesShared);
  return info;
}

}  // namespace store
