// Importing an image: validate, unpack the archive with the host's tar (or
// copy a registry's image with skopeo) into a staging directory beside the
// image's final place, build the root filesystem from the layers of an
// image layout (an oci: directory is read where it lies), write image.json,
// and publish the whole image by one rename that never replaces anything.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "image/image.h"
#include "store/internal.h"
#include "store/json.h"
#include "store/names.h"
#include "store/shared.h"
#include "store/store.h"
#include "sys/fd.h"
#include "sys/format.h"
#include "sys/fs.h"
#include "sys/path.h"
#include "sys/proc.h"
#include "sys/quote.h"
#include "sys/text.h"

namespace store {

namespace {

// Held from before the staging directory is cleared until the rename is done,
// so that two imports of one name can never work in the same staging
// directory: the second would otherwise remove the first one's half-unpacked
// tree, or the first would publish the second one's partial tree. The lock is
// an flock, which the kernel drops when the last holder of its descriptor
// ends, so an interrupted import never blocks the next one.
//
// A second import waits for the lock rather than giving up: the tasks of one
// batch job often load the same image at the same moment, and the later ones
// then find the image the first one published, or, when that one failed,
// import the archive themselves.
class ImportLock {
 public:
  static sys::Result<ImportLock> acquire(const std::string& path);

  // The lock, handed to a child that writes into the staging directory: the
  // name then stays locked for as long as that child (or anything it
  // started) lives, also when kestrune itself was killed first.
  sys::Passed passAs(int number) const { return {fd_.get(), number}; }

  ImportLock(ImportLock&&) = default;
  ImportLock& operator=(ImportLock&&) = delete;
  // The file goes while it is still locked; whoever opened it meanwhile sees
  // that it is no longer the file at `path_` and starts over.
  ~ImportLock() {
    if (fd_) ::unlink(path_.c_str());
  }

 private:
  ImportLock(std::string path, sys::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::string path_;
  sys::Fd fd_;
};

sys::Result<ImportLock> ImportLock::acquire(const std::string& path) {
  for (;;) {
    sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, storeFileMode));
    if (!fd) return sys::Fail(sys::PathError("open", path, errno));
    if (flockRetrying(fd.get(), LOCK_EX) != 0) return sys::Fail(sys::PathError("flock", path, errno));
    struct stat held, current;
    if (::fstat(fd.get(), &held) != 0) return sys::Fail(sys::PathError("fstat", path, errno));
    if (::lstat(path.c_str(), &current) == 0) {
      if (current.st_dev == held.st_dev && current.st_ino == held.st_ino) return ImportLock(path, std::move(fd));
    } else if (errno != ENOENT) {
      return sys::Fail(sys::PathError("lstat", path, errno));
    }
  }
}

sys::Error existsError(std::string_view name) {
  return sys::Errorf("image %q already exists (remove it with: kestrune rmi %s)", name, name);
}

bool exists(const std::string& path) { return sys::Stat(path).has_value(); }

// What a load that finds something at the image's name returns, unless it
// replaces it: an image it may keep, or the refusal. Whatever else stands
// there (a file, a directory without rootfs) is no image to keep.
sys::Result<LoadResult> taken(const Store& store, std::string_view name, OnExisting how) {
  if (how == OnExisting::Keep && store.RootFS(name)) return LoadResult::AlreadyLoaded;
  return sys::Fail(existsError(name));
}

// Only skopeo reaches a registry; every other source is read from this host.
sys::Status checkTlsOption(const std::optional<image::Reference>& ref, std::string_view archive,
                           const LoadOptions& options) {
  if (options.fetch.VerifyTls || (ref && ref->transport == image::Transport::Docker)) return {};
  return sys::Fail(sys::Errorf("--tls-verify=false is for images copied from a registry (docker://...); %s is not one",
                               archive == StandardInput ? "standard input" : sys::QuoteIfNeeded(archive)));
}

sys::Status checkNewName(std::string_view name) {
  switch (checkName(name)) {
    case NameCheck::Valid: return {};
    case NameCheck::BadCharacters:
      return sys::Fail(sys::Errorf("invalid image name: %q (allowed: lowercase letters, digits, '.', '_', '-')", name));
    case NameCheck::Reserved:
      return sys::Fail(sys::Errorf("invalid image name: %q (the .tmp suffix is reserved for staging)", name));
  }
  return {};
}

// The staging directory of one import, removed with everything in it unless
// the import published it. A failure of that removal is not reported: the
// import's own error is what the user needs, and the next import of the name
// clears what is left.
class StagingDir {
 public:
  explicit StagingDir(std::string path) : path_(std::move(path)) {}
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir() {
    if (!published_) (void)sys::RemoveAll(path_);
  }

  sys::Status publishAs(const std::string& images, const std::string& dir, OnExisting how) {
    auto renamed = how == OnExisting::Replace ? publishReplacing(images, path_, dir) : sys::RenameNoReplace(path_, dir);
    published_ = renamed.has_value();
    return renamed;
  }

 private:
  std::string path_;
  bool published_ = false;
};

// How tar unpacks, for every user alike. The files belong to the caller and
// get the modes tar gives anyone but root: under the caller's umask, without
// set-user-ID, set-group-ID and sticky bits, so that a store others can
// reach holds neither set-user-ID programs nor directories all may write.
// Everything the archive holds below dev/ is left out, however the names are
// written, but dev itself is made: the sandbox mounts its own /dev over it,
// and as an ordinary user tar could not make the device nodes that rootfs
// archives keep there. Device nodes elsewhere still fail such an import.
std::vector<std::string> tarArgv(const std::string& archive, const std::string& rootfs) {
  return {"tar",
          "--no-same-owner",
          "--no-same-permissions",
          "--anchored",
          "--no-wildcards-match-slash",
          "--exclude=dev/*",
          "--exclude=./dev/*",
          "--exclude=/dev/*",
          "-xf",
          archive,
          "-C",
          rootfs};
}

// A failing tar can print a line per member (tens of thousands when the disk
// is full); the first lines tell what went wrong.
constexpr size_t shownTarLines = 20;

// tar's output as the error shows it: trimmed, the first lines, and a line
// that counts the others. The lines name the archive's members, which are
// the archive maker's text: nothing unprintable of them is shown raw.
std::string shownOutput(std::string_view output) {
  output = sys::TrimSpace(output);
  std::string shown;
  size_t lines = 0;
  for (std::string_view line : sys::Split(output, '\n')) {
    if (lines == shownTarLines) break;
    if (lines++ > 0) shown.push_back('\n');
    shown += sys::EscapeUnprintable(line);
  }
  const auto all = static_cast<long long>(std::count(output.begin(), output.end(), '\n') + 1);
  const long long left = all - static_cast<long long>(lines);
  if (left <= 0) return shown;
  return sys::Format("%s\n(%d more line%s of tar's output left out)", shown, left, left == 1 ? "" : "s");
}

// Unpacks with tar; errors name `source`. Root's tar makes the device nodes
// an archive holds, and they go at once. A tar that `stop` stops leaves its
// tree half made, `*stopped` set.
sys::Status unpack(const std::string& archive, const std::string& source, const std::string& rootfs,
                   const sys::Passed& lock, const LoadObserver& observe, const std::function<bool()>& stop = {},
                   bool* stopped = nullptr, image::Hasher* inputHash = nullptr) {
  auto tar = archive == StandardInput ? runTarOnInput(tarArgv(archive, rootfs), {lock}, observe, inputHash)
                                      : runTar(tarArgv(archive, rootfs), {lock}, archive, observe, stop, stopped);
  if (stopped && *stopped) return {};
  if (tar.error)
    return sys::Fail(
        sys::Errorf("unpacking %s failed: %w\n%s", sys::QuoteIfNeeded(source), *tar.error, shownOutput(tar.output)));
  if (::geteuid() == 0) return image::RemoveDeviceNodes(rootfs);
  return {};
}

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
  std::string rootfs;
};

// Where the archive of `digest` was unpacked before under this umask.
std::optional<CloneSource> cloneSource(const Store& store, const SharedArea& area, const std::string& digest,
                                       const std::string& umask) {
  auto listing = image::KeptArchiveTree(area.sharing(), archiveKey(digest, umask));
  if (!listing) return std::nullopt;
  std::optional<std::string>& found = *listing;
  if (!found) return std::nullopt;
  std::string kept = std::move(*found);
  auto names = store.List();
  if (!names) return std::nullopt;
  for (const std::string& name : *names) {
    auto layers = readImageLayers(store.imageDir(name));
    if (!layers || layers->pool != area.uid()) continue;
    for (const image::LayerUsed& l : layers->layers)
      if (l.digest == digest && l.archive == umask && l.kept)
        return CloneSource{std::move(kept), sys::Join({store.imageDir(name), "rootfs"})};
  }
  return std::nullopt;
}

// `rootfs` made again, empty.
sys::Status emptied(const std::string& rootfs) {
  if (auto removed = sys::RemoveAll(rootfs); !removed) return removed;
  return sys::MkdirAll(rootfs, storeDirMode);
}

// A root filesystem archive: unpacked by tar, and kept for the next load of
// the same archive, which builds the tree again from an image that holds it
// instead, its files hard-linked. The archive's digest comes from a thread
// that reads the file beside tar (or from the feed of standard input): once
// it names a kept tree, tar is stopped.
sys::Status unpackArchive(const Store& store, const std::string& archiveAbs, const std::string& tmp,
                          const sys::Passed& lock, const LoadOptions& options, const SharedArea& area,
                          image::Built* built) {
  const std::string rootfs = sys::Join({tmp, "rootfs"});
  const std::string source = shown(archiveAbs);
  const bool sharing = area.sharing().area >= 0;
  const std::string umask = umaskText();
  std::optional<image::FileHasher> fileHash;
  image::Hasher inputHash;
  struct stat st;
  if (sharing && archiveAbs != StandardInput && ::stat(archiveAbs.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    fileHash.emplace(archiveAbs);
  std::optional<CloneSource> clone;
  bool looked = false;
  auto stop = [&] {
    if (looked || !fileHash->Ready()) return false;
    looked = true;
    if (auto digest = fileHash->Wait()) clone = cloneSource(store, area, *digest, umask);
    return clone.has_value();
  };
  bool stopped = false;
  auto unpacked = unpack(archiveAbs, source, rootfs, lock, options.observe,
                         fileHash ? std::function<bool()>(stop) : std::function<bool()>(), &stopped,
                         sharing && archiveAbs == StandardInput ? &inputHash : nullptr);
  if (!unpacked) return unpacked;
  std::optional<std::string> digest;
  std::uint64_t size = 0;
  if (fileHash) {
    digest = fileHash->Wait();
    size = fileHash->Size();
  } else if (sharing && archiveAbs == StandardInput) {
    digest = inputHash.Digest();
    size = inputHash.Size();
  }
  const auto kept = [&] {
    built->layered = true;
    built->layers = {image::LayerUsed{*digest, static_cast<std::int64_t>(size), true, umask}};
  };
  if (stopped) {
    if (auto made = emptied(rootfs); !made) return made;
    if (image::CloneTree(clone->listing, clone->rootfs, rootfs)) {
      kept();
      return {};
    }
    // The image it came from changed or went meanwhile: tar after all.
    if (auto made = emptied(rootfs); !made) return made;
    if (auto again = unpack(archiveAbs, source, rootfs, lock, options.observe); !again) return again;
    clone.reset();
  }
  if (auto layered = image::AssembleIfLayered(tmp, source, options.observe, area.sharing(), built); !layered)
    return layered;
  if (built->layered || !digest) return {};
  if (!looked) clone = cloneSource(store, area, *digest, umask);
  if (clone) {
    // Standard input, or a tar quicker than the digest: the tree tar made
    // gives way to the kept one, once that is built whole.
    const std::string other = sys::Join({tmp, "rootfs.kept"});
    if (auto made = sys::MkdirAll(other, storeDirMode); !made) return made;
    if (image::CloneTree(clone->listing, clone->rootfs, other)) {
      if (auto removed = sys::RemoveAll(rootfs); !removed) return removed;
      if (auto moved = sys::RenameNoReplace(other, rootfs); !moved) return moved;
      kept();
      return {};
    }
    (void)sys::RemoveAll(other);
  }
  auto listing = image::ListTree(rootfs);
  // A tree that cannot be listed (a directory its owner may not read) is
  // simply not kept.
  if (!listing) return {};
  // Nor one that cannot be written (a full disk): it would only be a saving.
  if (!image::KeepArchiveTree(area.sharing(), archiveKey(*digest, umask), *listing)) return {};
  kept();
  return {};
}

// A root filesystem with nothing in it is refused, however it was made: tar
// reads blocks of zeros (/dev/zero, a download that never arrived) as the end
// of an archive and succeeds. One we may not read (its archive gave it mode
// 0) is not known to be empty; the sandbox's root may still read it.
sys::Status checkNotEmpty(const std::string& rootfs, std::string_view what, const std::string& source) {
  auto entries = sys::ReadDir(rootfs);
  if (entries && entries->empty())
    return sys::Fail(sys::Errorf("%s %s holds no files", what, sys::QuoteIfNeeded(source)));
  return {};
}

// Fills the staging directory `tmp` from an archive file or a reference:
// only docker:// and containers-storage: need skopeo; the local transports
// are read as an archive file is, by tar and kestrune's own layout reader.
sys::Status build(const Store& store, const std::optional<image::Reference>& ref, const std::string& archiveAbs,
                  const std::string& tmp, const sys::Passed& lock, const LoadOptions& options, const SharedArea& area,
                  image::Built* built) {
  const LoadObserver& observe = options.observe;
  const image::Sharing share = area.sharing();
  const std::string rootfs = sys::Join({tmp, "rootfs"});
  if (!ref) return unpackArchive(store, archiveAbs, tmp, lock, options, area, built);
  switch (ref->transport) {
    case image::Transport::Docker:
    case image::Transport::ContainersStorage:
      return image::AssembleReference(*ref, tmp, lock, options.fetch, observe, share, built);
    case image::Transport::Oci: return image::AssembleDirectory(*ref, archiveAbs, tmp, observe, share, built);
    case image::Transport::OciArchive:
    case image::Transport::DockerArchive: break;
  }
  if (auto unpacked = unpack(archiveAbs, ref->text, rootfs, lock, observe); !unpacked) return unpacked;
  return image::AssembleArchive(*ref, tmp, observe, share, built);
}

// One import of `name`, from archive or reference to the published image.
struct ImportJob {
  const Store& store;
  const std::optional<image::Reference>& ref;
  const std::string& archiveAbs;  // empty for docker://
  const std::string& source;      // what image.json records
  std::string_view name;
  const std::string& images;
  const std::string& dir;
  const LoadOptions& options;
};

// The staging directory `tmp`, made for this import: the importer's alone
// while it is filled, so that no other member of a store a group shares can
// swap a directory of the half-unpacked tree for a link that root's tar or
// skopeo would then follow. Held open, to tell whether the name still leads
// to it.
sys::Result<sys::Fd> makeStaging(const std::string& tmp) {
  if (::mkdir(tmp.c_str(), 0700) != 0) return sys::Fail(sys::PathError("mkdir", tmp, errno));
  sys::Fd held(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!held) return sys::Fail(sys::PathError("open", tmp, errno));
  return held;
}

// Gives the finished staging directory the mode the store's directories get
// (the umask's, and the set-group-ID bit that a group's store hands down).
sys::Status openUp(int held, const std::string& tmp) {
  struct stat st;
  if (::fstat(held, &st) != 0) return sys::Fail(sys::PathError("stat", tmp, errno));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(held, (storeDirMode & ~mask) | (st.st_mode & S_ISGID)) != 0)
    return sys::Fail(sys::PathError("chmod", tmp, errno));
  return {};
}

// Whether the staging directory's name still leads to the one made.
sys::Status stillOurs(int held, const std::string& tmp) {
  if (stillNames(tmp, held)) return {};
  return sys::Fail(sys::Errorf("the staging directory %s was replaced while the image was built", tmp));
}

// Builds the image in its staging directory and publishes it, while the
// import lock is held.
sys::Status importLocked(const ImportJob& job, const ImportLock& lock, const SharedArea& area) {
  const auto& [store, ref, archiveAbs, source, name, images, dir, options] = job;
  // Whatever is here was left by an import that was interrupted. Another
  // member's, which only they may delete, goes aside as a removal's
  // leftover does, for them to delete with their next load or rmi.
  const std::string tmp = dir + std::string(stagingSuffix);
  if (auto removed = sys::RemoveAll(tmp); !removed) {
    if (!(removed.error().Is(EACCES) || removed.error().Is(EPERM)) || ownedByCaller(tmp)) return removed;
    if (auto aside = renameAside(images, tmp); !aside) return removed;
  }
  auto held = makeStaging(tmp);
  if (!held) return sys::Fail(held.error());
  // Made after the lock was taken, so a failed import's tree goes while it is held.
  StagingDir staging(tmp);
  const std::string rootfs = sys::Join({tmp, "rootfs"});
  if (::mkdirat(held->get(), "rootfs", storeDirMode) != 0) return sys::Fail(sys::PathError("mkdir", rootfs, errno));

  image::Built built;
  if (auto made = build(store, ref, archiveAbs, tmp, lock.passAs(3), options, area, &built); !made) return made;
  const char* what = ref ? "image" : archiveAbs == StandardInput ? "archive on" : "archive";
  if (auto checked = checkNotEmpty(rootfs, what, shown(source)); !checked) return checked;

  ImageMeta meta{std::string(name), source, std::chrono::system_clock::now()};
  auto json = encodeImageMeta(meta);
  if (!json) return sys::Fail(json.error());
  json->push_back('\n');
  if (auto ours = stillOurs(held->get(), tmp); !ours) return ours;
  if (built.layered) {
    const std::string pool = area.sharing().area >= 0 ? area.uid() : "";
    if (auto written =
            sys::WriteFile(sys::Join({tmp, layersFile}), encodeImageLayers({pool, built.layers}), storeFileMode);
        !written)
      return written;
  }
  if (auto written = sys::WriteFile(sys::Join({tmp, "image.json"}), *json, storeFileMode); !written) return written;
  if (auto opened = openUp(held->get(), tmp); !opened) return opened;
  if (auto ours = stillOurs(held->get(), tmp); !ours) return ours;
  return staging.publishAs(images, dir, options.existing);
}

}  // namespace

sys::Result<LoadResult> Store::Load(std::string_view archive, std::string_view name, const LoadOptions& options) const {
  const std::optional<image::Reference> ref = image::AsReference(archive);
  if (ref)
    if (auto checked = image::CheckReference(*ref); !checked) return sys::Fail(checked.error());
  if (auto tls = checkTlsOption(ref, archive, options); !tls) return sys::Fail(tls.error());
  if (auto named = checkNewName(name); !named) return sys::Fail(named.error());
  // A local reference names its file or directory; docker:// and
  // containers-storage: name none, and need no working directory.
  std::string archiveAbs;
  if (!ref && archive == StandardInput) {
    archiveAbs = StandardInput;
  } else if (!ref || !ref->path.empty()) {
    auto abs = sys::Abs(ref ? std::string_view(ref->path) : archive);
    if (!abs) return sys::Fail(abs.error());
    // Any other kind of object passes; tar or skopeo judges what it can read.
    auto st = sys::Stat(*abs);
    if (!st) return sys::Fail(sys::Errorf("archive: %w", st.error()));
    if (!ref && S_ISDIR(st->st_mode)) return sys::Fail(directoryError(*abs));
    archiveAbs = std::move(*abs);
  }
  const std::string source = ref ? ref->text : archiveAbs;
  const std::string dir = imageDir(name);
  if (auto checked = checkImagesDir(*this); !checked) return sys::Fail(checked.error());
  const bool replace = options.existing == OnExisting::Replace;
  if (!replace && exists(dir)) return taken(*this, name, options.existing);

  const std::string images = sys::Join({Root, "images"});
  if (auto made = sys::MkdirAll(images, storeDirMode); !made) return sys::Fail(made.error());
  removeLeftovers(images);
  std::optional<SharedArea> area;
  sys::Status imported;
  {
    auto lock = ImportLock::acquire(importLockPath(images, name));
    if (!lock) return sys::Fail(lock.error());
    // An import that held the lock before us may have published the image.
    if (!replace && exists(dir)) return taken(*this, name, options.existing);
    // Held from before anything is pooled until the image that lists what
    // it pooled is published: no sweep takes it away meanwhile.
    area.emplace(SharedArea::Open(Root, Use::Load));
    imported = importLocked({*this, ref, archiveAbs, source, name, images, dir, options}, *lock, *area);
  }
  if (imported) {
    area->LoadDone();
    // The image it replaced may have been the last to use some layers.
    if (replace) area->Due();
  }
  area->Release(*this);
  if (!imported) return sys::Fail(imported.error());
  return LoadResult::Loaded;
}

}  // namespace store
