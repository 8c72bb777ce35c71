// An archive file or standard input, as `load -i` gets it: tar unpacks it
// into STAGING/rootfs. When that is an OCI layout or a Docker archive, it is
// moved to STAGING/layout for the layers to be assembled from it; when it is
// a root filesystem of its own, it is kept for the next load of the same
// archive, which builds the tree again from an image that holds it instead,
// its files hard-linked. The archive's digest comes from a thread that reads
// the file beside tar (or from the feed of standard input): once it names a
// kept tree, tar is stopped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>

#include "image/assemble.h"
#include "image/clone.h"
#include "image/filehash.h"
#include "image/record.h"
#include "image/tar.h"
#include "image/transport.h"
#include "sys/format.h"
#include "sys/fs.h"
#include "sys/path.h"

namespace image {
namespace {

// The process's file-creation mask, as the key of a kept archive tree says
// it: the same archive unpacked under another gives other modes.
std::string umaskText() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return sys::Format("%s%d%d%d", "0", static_cast<int>((mask >> 6) & 7), static_cast<int>((mask >> 3) & 7),
                     static_cast<int>(mask & 7));
}

// A tree kept for an archive, and an image of the caller's that holds it.
struct CloneSource {
  std::string listing;
  TreeAt tree;
};

// Where the archive of `digest` was unpacked before under this umask.
std::optional<CloneSource> cloneSource(const BuildEnv& env, const std::string& digest, const std::string& umask) {
  auto listing = keptArchiveTree(env.share.area, digest, umask);
  if (!listing) return std::nullopt;
  std::optional<std::string>& found = *listing;
  if (!found || !env.keptTree) return std::nullopt;
  auto tree = env.keptTree(digest, umask);
  if (!tree) return std::nullopt;
  return CloneSource{std::move(*found), std::move(*tree)};
}

// STAGING/`entry` made again, empty, and opened.
sys::Result<sys::Fd> emptied(const Staging& staging, const char* entry) {
  const std::string path = sys::Join({staging.path, entry});
  if (auto removed = sys::RemoveAllAt(staging.fd, entry, path); !removed) return sys::Fail(removed.error());
  if (::mkdirat(staging.fd, entry, sys::UmaskDirMode) != 0) return sys::Fail(sys::PathError("mkdir", path, errno));
  return openInStaging(staging, entry);
}

// Builds STAGING/`entry` again, empty, from the kept tree.
bool cloned(const Staging& staging, const char* entry, const CloneSource& clone) {
  auto made = emptied(staging, entry);
  return made &&
         cloneTree(clone.listing, clone.tree.fd.get(), clone.tree.path, made->get(), sys::Join({staging.path, entry}));
}

}  // namespace

sys::Result<Fetched> fetchArchive(const Job& job) {
  const BuildEnv& env = job.env;
  const Staging& staging = env.staging;
  const std::string& archive = job.in.ref.path;
  const std::string rootfs = sys::Join({staging.path, "rootfs"});
  const bool sharing = env.share.area >= 0;
  const std::string umask = umaskText();
  std::optional<FileHasher> fileHash;
  Hasher inputHash;
  struct stat st;
  if (sharing && archive != StandardInput && ::stat(archive.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    fileHash.emplace(archive);
  std::optional<CloneSource> clone;
  bool looked = false;
  auto stop = [&] {
    if (looked || !fileHash->Ready()) return false;
    looked = true;
    if (auto digest = fileHash->Wait()) clone = cloneSource(env, *digest, umask);
    return clone.has_value();
  };
  bool stopped = false;
  auto unpacked = unpackInStaging(staging, archive, job.shown, env.lock, env.observe,
                                  fileHash ? std::function<bool()>(stop) : std::function<bool()>(), &stopped,
                                  sharing && archive == StandardInput ? &inputHash : nullptr);
  if (!unpacked) return sys::Fail(unpacked.error());
  std::optional<std::string> digest;
  std::uint64_t size = 0;
  if (fileHash) {
    digest = fileHash->Wait();
    size = fileHash->Size();
  } else if (sharing && archive == StandardInput) {
    digest = inputHash.Digest();
    size = inputHash.Size();
  }
  const auto kept = [&] {
    job.built->layered = true;
    job.built->layers = {LayerUsed{*digest, static_cast<std::int64_t>(size), true, umask}};
    return Fetched{};
  };
  if (stopped) {
    if (cloned(staging, "rootfs", *clone)) return kept();
    // The image it came from changed or went meanwhile: tar after all.
    if (auto made = emptied(staging, "rootfs"); !made) return sys::Fail(made.error());
    if (auto again = unpackInStaging(staging, archive, job.shown, env.lock, env.observe); !again)
      return sys::Fail(again.error());
    clone.reset();
  }
  {
    auto tree = openInStaging(staging, "rootfs");
    if (!tree) return sys::Fail(tree.error());
    auto kind = detectLayout(tree->get(), rootfs);
    if (!kind) return sys::Fail(kind.error());
    if (*kind != LayoutKind::Flat) {
      tree->reset();
      auto layout = moveToLayout(staging);
      if (!layout) return sys::Fail(layout.error());
      return Fetched{std::move(*layout), *kind};
    }
  }
  if (!digest) return Fetched{};
  if (!looked) clone = cloneSource(env, *digest, umask);
  if (clone) {
    // Standard input, or a tar quicker than the digest: the tree tar made
    // gives way to the kept one, once that is built whole.
    if (cloned(staging, "rootfs.kept", *clone)) {
      if (auto removed = sys::RemoveAllAt(staging.fd, "rootfs", rootfs); !removed) return sys::Fail(removed.error());
      if (auto moved = sys::RenameNoReplaceAt(staging.fd, "rootfs.kept", "rootfs", staging.path); !moved)
        return sys::Fail(moved.error());
      return kept();
    }
    (void)sys::RemoveAllAt(staging.fd, "rootfs.kept", sys::Join({staging.path, "rootfs.kept"}));
  }
  auto tree = openInStaging(staging, "rootfs");
  if (!tree) return sys::Fail(tree.error());
  auto listing = listTree(tree->get(), rootfs);
  // A tree that cannot be listed (a directory its owner may not read) is
  // simply not kept.
  if (!listing) return Fetched{};
  // Nor one that cannot be written (a full disk): it would only be a saving.
  if (!keepArchiveTree(env.share.area, *digest, umask, *listing)) return Fetched{};
  return kept();
}

}  // namespace image
