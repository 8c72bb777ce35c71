/*
 * Turns an image layout into a root filesystem inside a staging directory. assembleInStaging opens
 * the layout and STAGING/rootfs and passes both descriptors to assembleImage, which checks the
 * configuration, applies the layers in list order to one Tree, makes the working directory and
 * finishes the tree. Given a shared area, applyOne replays a layer from its record or else reads
 * the blob and tries to record it. Each layer leaves a LayerUsed in Built, and SweepShared turns a
 * list of such entries into the keys sweepArea receives.
 */
#include "image/assemble.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include "image/config.h"
#include "image/layer.h"
#include "image/manifest.h"
#include "image/pool.h"
#include "image/record.h"
#include "image/transport.h"
#include "image/tree.h"
#include "sys/format.h"
#include "sys/fs.h"
#include "sys/inroot.h"
#include "sys/path.h"
#include "sys/quote.h"

namespace image {
namespace {

sys::Error notALayout(LayoutKind kind) {
  if (kind == LayoutKind::Docker)
    return sys::Error("not a Docker archive (no manifest.json at its top that lists images)");
  return sys::Error("not an OCI image layout (no file oci-layout at its top)");
}

// The working directory the configuration names, made as the image's
// builder would have made it, inside the root filesystem whatever its links.
sys::Status makeWorkingDir(int rootfsFd, const std::string& rootfs, const std::string& dir) {
  if (dir.empty()) return {};
  auto root = sys::InRoot::OpenAt(rootfsFd, rootfs);
  if (!root) return sys::Fail(root.error());
  auto made = sys::CreateInRoot(*root, dir, sys::MakeAtEnd::Directory);
  if (!made) return sys::Fail(sys::Errorf("working directory %q: %w", dir, made.error()));
  return {};
}

// The diff IDs the configuration gives, one for each layer; empty when it
// gives none that fit, and nothing is shared by them then.
std::vector<std::string> diffIDsOf(const LayoutImage& image) {
  auto ids = parseDiffIDs(image.config, "image config");
  // An ID is matched to its layer by position alone, so a list of 2 for 3 layers may be wrong for
  // each of them and is dropped whole.
  if (!ids || ids->size() != image.layers.size()) return {};
  return std::move(*ids);
}

// Applies layer `i` of `image` to `tree`: built again from its record when
// the shared area keeps it, else read from its blob and kept.
sys::Result<LayerUsed> applyOne(Tree& tree, int layoutFd, const LayoutImage& image, size_t i,
                                const std::vector<std::string>& diffIDs, const Sharing& share, Pool* pool,
                                const LoadObserver& observe) {
  const LayerBlob& blob = image.layers[i];
  BlobObserver read;
  // Without an observer `read` stays empty, which the tests of it below rely on. Layers are told
  // from 1: i = 0 of 3 is reported as layer 1 of 3.
  if (observe)
    read = [&, i](std::uint64_t done, std::uint64_t size) {
      LoadProgress p;
      p.Doing = LoadProgress::Step::Applying;
      p.Read = done;
      p.Size = size;
      p.Layer = i + 1;
      p.Layers = image.layers.size();
      observe(p);
    };
  const std::string* diffID = diffIDs.empty() ? nullptr : &diffIDs[i];
  const BlobName name{blob.digest, blob.size};
  if (pool && diffID) {
    auto opened = SplitReplay::Open(share.area, *diffID, *pool);
    // A record that cannot be read is passed over: the blob serves.
    std::optional<SplitReplay> none;
    // An open that failed and one that found nothing both give an empty optional here, and both go
    // on to the blob.
    std::optional<SplitReplay>& kept = opened ? *opened : none;
    if (kept) {
      // A negative size counts as 0; cast as it is, -1 would become 18446744073709551615.
      const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(blob.size, 0));
      if (read) read(0, size);
      // A failure here ends the build instead of turning to the blob: the tree may by then hold
      // part of the layer.
      if (auto replayed = replayLayer(tree, *kept, *pool); !replayed)
        return sys::Fail(sys::Errorf("layer %s: %w", sys::QuoteIfNeeded(blob.digest), replayed.error()));
      if (read) read(size, size);
      noteBlob(share.area, *diffID, name);
      return LayerUsed{*diffID, kept->size(), true, ""};
    }
  }
  std::optional<SplitRecorder> recorder;
  if (pool && diffID)
    if (auto begun = SplitRecorder::Begin(share.area)) recorder.emplace(std::move(*begun));
  HashWork hashes;
  auto applied =
      applyLayer(tree, layoutFd, blob, read, Keeping{pool, recorder ? &*recorder : nullptr, pool ? &hashes : nullptr});
  if (!applied) return sys::Fail(applied.error());
  // Kept only under the digest its stream has: a record holds what its name says.
  bool kept = false;
  // diffID is not null here, as a recorder exists only where the test above found one.
  if (recorder && applied->digest == *diffID) {
    // Keeping the layer is a saving: a record that cannot be written is not kept.
    auto published = recorder->publish(applied->digest, applied->size, name);
    // publish can fail, or succeed and still answer false; the layer counts as kept in neither
    // case.
    kept = published && *published;
  }
  return LayerUsed{applied->digest, applied->size, kept, ""};
}

}  // namespace

// Layout and configuration are checked while the root filesystem is still untouched. From the
// first layer on, an error returns at once and leaves what was applied, so the caller needs a
// fresh empty directory before trying again.
sys::Result<LayoutImage> assembleImage(int layoutFd, LayoutKind kind, const ImageChoice& choice, int rootfsFd,
                                       const std::string& rootfs, const LoadObserver& observe, const Sharing& share,
                                       Built* built) {
  if (!holdsLayout(layoutFd, kind)) return sys::Fail(notALayout(kind));
  auto image = layoutImage(layoutFd, kind, choice);
  if (!image) return sys::Fail(image.error());
  // Judged before any layer is applied: an image whose configuration would
  // be refused at every run is not worth unpacking.
  auto config = parseImageConfig(image->config, "image config");
  if (!config) return sys::Fail(config.error());
  auto tree = Tree::OpenAt(rootfsFd, rootfs);
  if (!tree) return sys::Fail(tree.error());
  std::optional<Pool> pool;
  // A negative area means nothing is shared: the pool stays empty and applyOne gets a null one.
  if (share.area >= 0) pool.emplace(share.area);
  const std::vector<std::string> diffIDs = diffIDsOf(*image);
  Built made{true, {}};
  for (size_t i = 0; i < image->layers.size(); ++i) {
    auto used = applyOne(*tree, layoutFd, *image, i, diffIDs, share, pool ? &*pool : nullptr, observe);
    if (!used) return sys::Fail(used.error());
    made.layers.push_back(std::move(*used));
  }
  // Before the directories get their modes: a read-only one may hold it.
  if (auto made = makeWorkingDir(rootfsFd, rootfs, config->WorkingDir); !made) return sys::Fail(made.error());
  if (auto finished = tree->finish(); !finished) return sys::Fail(finished.error());
  image->layers.clear();
  // `made` is the Built again, as the status of that name ended with its if statement. The
  // caller's Built is written only here, so a failed build leaves it as it was.
  if (built) *built = std::move(made);
  return image;
}

LayoutAt stagingLayout(const Staging& staging) { return {staging.fd, "layout", sys::Join({staging.path, "layout"})}; }

sys::Result<sys::Fd> openInStaging(const Staging& staging, const char* name) {
  sys::Fd fd(::openat(staging.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return sys::Fail(sys::PathError("open", sys::Join({staging.path, name}), errno));
  return fd;
}

sys::Result<LayoutAt> moveToLayout(const Staging& staging) {
  // Refusing to replace keeps a `layout` already present from being overwritten; the rename also
  // frees the name `rootfs` for the mkdirat that follows.
  if (auto moved = sys::RenameNoReplaceAt(staging.fd, "rootfs", "layout", staging.path); !moved)
    return sys::Fail(moved.error());
  if (::mkdirat(staging.fd, "rootfs", sys::UmaskDirMode) != 0)
    return sys::Fail(sys::PathError("mkdir", sys::Join({staging.path, "rootfs"}), errno));
  return stagingLayout(staging);
}

sys::Status assembleInStaging(const Staging& staging, const LayoutAt& layout, LayoutKind kind,
                              const ImageChoice& choice, const std::string& source, const LoadObserver& observe,
                              const Sharing& share, Built* built) {
  // Run on the spot, so that each error inside gets the same "unpacking" prefix below, and both
  // descriptors are closed before the layout is removed.
  auto assembled = [&]() -> sys::Result<LayoutImage> {
    sys::Fd layoutFd(::openat(layout.at, layout.name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!layoutFd) return sys::Fail(sys::PathError("open", layout.path, errno));
    auto rootfs = openInStaging(staging, "rootfs");
    if (!rootfs) return sys::Fail(rootfs.error());
    return assembleImage(layoutFd.get(), kind, choice, rootfs->get(), sys::Join({staging.path, "rootfs"}), observe,
                         share, built);
  }();
  if (!assembled)
    return sys::Fail(sys::Errorf("unpacking %s failed: %w", sys::QuoteIfNeeded(source), assembled.error()));
  const std::string config(ConfigFile), digest(ManifestDigestFile);
  if (auto kept = sys::WriteFileAt(staging.fd, config, sys::Join({staging.path, config}), assembled->config,
                                   sys::UmaskFileMode);
      !kept)
    return kept;
  if (!assembled->manifestDigest.empty())
    if (auto kept = sys::WriteFileAt(staging.fd, digest, sys::Join({staging.path, digest}),
                                     assembled->manifestDigest + "\n", sys::UmaskFileMode);
        !kept)
      return kept;
  // Names the staging directory's own entry, not `layout`: for an oci: reference that one is the
  // user's directory, which must stay.
  if (auto removed = sys::RemoveAllAt(staging.fd, "layout", sys::Join({staging.path, "layout"})); !removed)
    return removed;
  return sys::RemoveAllAt(staging.fd, "scratch", sys::Join({staging.path, "scratch"}));
}

sys::Result<Fetched> fetchNothing(const Job& job) {
  const std::string& dir = job.in.ref.path;
  // Read where it lies: AT_FDCWD makes a relative directory count from the current one, and the
  // same string serves in messages.
  return Fetched{LayoutAt{AT_FDCWD, dir, dir}, job.in.ref.transport->kind};
}

sys::Status SweepShared(const Sharing& share, const std::vector<LayerUsed>& live) {
  if (share.area < 0) return {};
  std::set<std::string> layers, archives;
  for (const LayerUsed& l : live) {
    // 71 is the 7 characters of "sha256:" and 64 for the hexadecimal digits, so substr(7) below
    // yields those 64 alone. An entry of another form adds no key.
    if (l.digest.size() != 71 || !l.digest.starts_with("sha256:")) continue;
    if (l.archive.empty())
      layers.insert(l.digest.substr(7));
    else
      archives.insert(archiveKey(l.digest, l.archive));
  }
  return sweepArea(share.area, layers, archives);
}

}  // namespace image
