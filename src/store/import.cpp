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
#include "sys/dirreader.h"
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
  static sys::Result<ImportLock> acquire(const ImagesDir& images, std::string_view image);

  // The lock, handed to a child that writes into the staging directory: the
  // name then stays locked for as long as that child (or anything it
  // started) lives, also when kestrune itself was killed first.
  sys::Passed passAs(int number) const { return {fd_.get(), number}; }

  ImportLock(ImportLock&&) = default;
  ImportLock& operator=(ImportLock&&) = delete;
  // The file goes while it is still locked; whoever opened it meanwhile sees
  // that it is no longer the file at its name and starts over.
  ~ImportLock() {
    if (fd_) ::unlinkat(images_, name_.c_str(), 0);
  }

 private:
  ImportLock(int images, std::string name, sys::Fd fd) : images_(images), name_(std::move(name)), fd_(std::move(fd)) {}

  int images_;
  std::string name_;
  sys::Fd fd_;
};

sys::Result<ImportLock> ImportLock::acquire(const ImagesDir& images, std::string_view image) {
  const std::string name = importLockName(image), path = images.at(name);
  const int at = images.fd.get();
  for (;;) {
    sys::Fd fd(::openat(at, name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, storeFileMode));
    if (!fd) return sys::Fail(sys::PathError("open", path, errno));
    if (flockRetrying(fd.get(), LOCK_EX) != 0) return sys::Fail(sys::PathError("flock", path, errno));
    struct stat held, current;
    if (::fstat(fd.get(), &held) != 0) return sys::Fail(sys::PathError("fstat", path, errno));
    if (::fstatat(at, name.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0) {
      if (current.st_dev == held.st_dev && current.st_ino == held.st_ino) return ImportLock(at, name, std::move(fd));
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

// The staging directory NAME.tmp of one import: made for it, the importer's
// alone (0700) while it is filled, and held open. In a store a group shares
// another member may still rename its name away within images/ and put a
// link in its place, at any moment; so everything below it is reached
// through the descriptor, by kestrune and by the programs it starts, and
// the name is used only to publish the directory, once it is known to lead
// there still. Removed with everything in it unless the import published
// it. A failure of that removal is not reported: the import's own error is
// what the user needs, and the next import of the name clears what is left.
class StagingDir {
 public:
  static sys::Result<StagingDir> make(const ImagesDir& images, std::string_view image);
  StagingDir(StagingDir&&) = default;
  StagingDir& operator=(StagingDir&&) = delete;
  ~StagingDir();

  const image::Staging& staging() const { return staging_; }
  int fd() const { return fd_.get(); }
  // The path of its entry `entry`, for messages.
  std::string at(std::string_view entry) const { return sys::Join({staging_.path, entry}); }
  // Its entry `entry`, a directory, opened for reading.
  sys::Result<sys::Fd> open(const char* entry) const;

  // Whether its name still leads to it.
  sys::Status stillOurs() const;
  // Gives it the mode the store's directories get (the umask's, and the
  // set-group-ID bit that a group's store hands down).
  sys::Status openUp() const;
  sys::Status publishAs(std::string_view image, OnExisting how);

 private:
  StagingDir(const ImagesDir& images, std::string name, sys::Fd fd)
      : images_(images), name_(std::move(name)), fd_(std::move(fd)), staging_{fd_.get(), images.at(name_)} {}

  const ImagesDir& images_;
  std::string name_;
  sys::Fd fd_;
  image::Staging staging_;
  bool published_ = false;
};

sys::Result<StagingDir> StagingDir::make(const ImagesDir& images, std::string_view image) {
  const std::string name = std::string(image) + std::string(stagingSuffix), path = images.at(name);
  const int at = images.fd.get();
  if (::mkdirat(at, name.c_str(), 0700) != 0) return sys::Fail(sys::PathError("mkdir", path, errno));
  sys::Fd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return sys::Fail(sys::PathError("open", path, errno));
  // What another member may have put at the name meanwhile is no
  // directory of the caller's that nobody else may enter.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sys::Fail(sys::PathError("stat", path, errno));
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return sys::Fail(sys::Errorf("the staging directory %s was replaced while the image was built", path));
  return StagingDir(images, name, std::move(fd));
}

StagingDir::~StagingDir() {
  if (published_ || !fd_) return;
  if (stillNamesIn(images_.fd.get(), name_, fd_.get())) {
    (void)sys::RemoveAllAt(images_.fd.get(), name_, staging_.path);
    return;
  }
  // Renamed away by someone else: what is in it goes, through the
  // descriptor; whatever stands at the name now is not ours to remove.
  std::vector<std::string> entries;
  sys::DirReader reader(fd_.get());
  sys::DirEntryRef e;
  while (reader.Next(&e)) entries.emplace_back(e.name);
  for (const std::string& entry : entries) (void)sys::RemoveAllAt(fd_.get(), entry, at(entry));
}

sys::Result<sys::Fd> StagingDir::open(const char* entry) const {
  sys::Fd fd(::openat(fd_.get(), entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return sys::Fail(sys::PathError("open", at(entry), errno));
  return fd;
}

sys::Status StagingDir::stillOurs() const {
  if (stillNamesIn(images_.fd.get(), name_, fd_.get())) return {};
  return sys::Fail(sys::Errorf("the staging directory %s was replaced while the image was built", staging_.path));
}

sys::Status StagingDir::openUp() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return sys::Fail(sys::PathError("stat", staging_.path, errno));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd_.get(), (storeDirMode & ~mask) | (st.st_mode & S_ISGID)) != 0)
    return sys::Fail(sys::PathError("chmod", staging_.path, errno));
  return {};
}

sys::Status StagingDir::publishAs(std::string_view image, OnExisting how) {
  const std::string target(image);
  auto renamed = how == OnExisting::Replace ? publishReplacing(images_, fd_.get(), name_, target)
                                            : sys::RenameNoReplaceIn(images_.fd.get(), images_.path, name_, target);
  published_ = renamed.has_value();
  return renamed;
}

// How tar unpacks, for every user alike. The files belong to the caller and
// get the modes tar gives anyone but root: under the caller's umask, without
// set-user-ID, set-group-ID and sticky bits, so that a store others can
// reach holds neither set-user-ID programs nor directories all may write.
// Everything the archive holds below dev/ is left out, however the names are
// written, but dev itself is made: the sandbox mounts its own /dev over it,
// and as an ordinary user tar could not make the device nodes that rootfs
// archives keep there. Device nodes elsewhere still fail such an import.
//
// tar unpacks into the directory it is handed as a descriptor (`rootfs`, a
// /proc/self/fd name), never through the staging directory's name, which
// another member of a group's store may swap for a link meanwhile. Its own
// working directory, and its decompressor's, stay the caller's.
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

// Unpacks with tar into the directory `rootfs`, open as `rootfsFd`; errors
// name `source`. Root's tar makes the device nodes an archive holds, and
// they go at once. A tar that `stop` stops leaves its tree half made,
// `*stopped` set.
sys::Status unpack(const std::string& archive, const std::string& source, int rootfsFd, const std::string& rootfs,
                   const sys::Passed& lock, const LoadObserver& observe, const std::function<bool()>& stop = {},
                   bool* stopped = nullptr, image::Hasher* inputHash = nullptr) {
  const sys::Passed tree{rootfsFd, lock.as + 1};
  const std::vector<std::string> argv = tarArgv(archive, sys::Format("/proc/self/fd/%d", tree.as));
  auto tar = archive == StandardInput ? runTarOnInput(argv, {lock, tree}, observe, inputHash)
                                      : runTar(argv, {lock, tree}, archive, observe, stop, stopped);
  if (stopped && *stopped) return {};
  if (tar.error)
    return sys::Fail(
        sys::Errorf("unpacking %s failed: %w\n%s", sys::QuoteIfNeeded(source), *tar.error, shownOutput(tar.output)));
  if (::geteuid() == 0) return image::RemoveDeviceNodes(rootfsFd, rootfs);
  return {};
}

// The same into STAGING/rootfs.
sys::Status unpackInto(const StagingDir& tmp, const std::string& archive, const std::string& source,
                       const sys::Passed& lock, const LoadObserver& observe, const std::function<bool()>& stop = {},
                       bool* stopped = nullptr, image::Hasher* inputHash = nullptr) {
  auto rootfs = tmp.open("rootfs");
  if (!rootfs) return sys::Fail(rootfs.error());
  return unpack(archive, source, rootfs->get(), tmp.at("rootfs"), lock, observe, stop, stopped, inputHash);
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
  OpenImage image;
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
    auto opened = openImage(store, name);
    if (!opened) continue;
    auto layers = readImageLayers(opened->dirFd.get(), opened->dir);
    if (!layers || layers->pool != area.uid()) continue;
    for (const image::LayerUsed& l : layers->layers)
      if (l.digest == digest && l.archive == umask && l.kept) return CloneSource{std::move(kept), std::move(*opened)};
  }
  return std::nullopt;
}

// STAGING/`entry` made again, empty, and opened.
sys::Result<sys::Fd> emptied(const StagingDir& tmp, const char* entry) {
  if (auto removed = sys::RemoveAllAt(tmp.fd(), entry, tmp.at(entry)); !removed) return sys::Fail(removed.error());
  if (::mkdirat(tmp.fd(), entry, storeDirMode) != 0) return sys::Fail(sys::PathError("mkdir", tmp.at(entry), errno));
  return tmp.open(entry);
}

// Builds STAGING/`entry` again, empty, from the kept tree.
bool cloned(const StagingDir& tmp, const char* entry, const CloneSource& clone) {
  auto made = emptied(tmp, entry);
  return made &&
         image::CloneTree(clone.listing, clone.image.rootfsFd.get(), clone.image.rootfs, made->get(), tmp.at(entry));
}

// A root filesystem archive: unpacked by tar, and kept for the next load of
// the same archive, which builds the tree again from an image that holds it
// instead, its files hard-linked. The archive's digest comes from a thread
// that reads the file beside tar (or from the feed of standard input): once
// it names a kept tree, tar is stopped.
sys::Status unpackArchive(const Store& store, const std::string& archiveAbs, const StagingDir& tmp,
                          const sys::Passed& lock, const LoadOptions& options, const SharedArea& area,
                          image::Built* built) {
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
  auto unpacked = unpackInto(tmp, archiveAbs, source, lock, options.observe,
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
    if (cloned(tmp, "rootfs", *clone)) {
      kept();
      return {};
    }
    // The image it came from changed or went meanwhile: tar after all.
    if (auto made = emptied(tmp, "rootfs"); !made) return sys::Fail(made.error());
    if (auto again = unpackInto(tmp, archiveAbs, source, lock, options.observe); !again) return again;
    clone.reset();
  }
  if (auto layered = image::AssembleIfLayered(tmp.staging(), source, options.observe, area.sharing(), built); !layered)
    return layered;
  if (built->layered || !digest) return {};
  if (!looked) clone = cloneSource(store, area, *digest, umask);
  if (clone) {
    // Standard input, or a tar quicker than the digest: the tree tar made
    // gives way to the kept one, once that is built whole.
    if (cloned(tmp, "rootfs.kept", *clone)) {
      if (auto removed = sys::RemoveAllAt(tmp.fd(), "rootfs", tmp.at("rootfs")); !removed) return removed;
      if (auto moved = sys::RenameNoReplaceIn(tmp.fd(), tmp.staging().path, "rootfs.kept", "rootfs"); !moved)
        return moved;
      kept();
      return {};
    }
    (void)sys::RemoveAllAt(tmp.fd(), "rootfs.kept", tmp.at("rootfs.kept"));
  }
  auto rootfs = tmp.open("rootfs");
  if (!rootfs) return sys::Fail(rootfs.error());
  auto listing = image::ListTree(rootfs->get(), tmp.at("rootfs"));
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
sys::Status checkNotEmpty(const StagingDir& tmp, std::string_view what, const std::string& source) {
  auto rootfs = tmp.open("rootfs");
  if (!rootfs) return {};
  sys::DirReader reader(rootfs->get());
  sys::DirEntryRef e;
  if (!reader.Next(&e) && !reader.Failure(tmp.at("rootfs")))
    return sys::Fail(sys::Errorf("%s %s holds no files", what, sys::QuoteIfNeeded(source)));
  return {};
}

// Fills the staging directory `tmp` from an archive file or a reference:
// only docker:// and containers-storage: need skopeo; the local transports
// are read as an archive file is, by tar and kestrune's own layout reader.
sys::Status build(const Store& store, const std::optional<image::Reference>& ref, const std::string& archiveAbs,
                  const StagingDir& tmp, const sys::Passed& lock, const LoadOptions& options, const SharedArea& area,
                  image::Built* built) {
  const LoadObserver& observe = options.observe;
  const image::Sharing share = area.sharing();
  if (!ref) return unpackArchive(store, archiveAbs, tmp, lock, options, area, built);
  switch (ref->transport) {
    case image::Transport::Docker:
    case image::Transport::ContainersStorage:
      return image::AssembleReference(*ref, tmp.staging(), lock, options.fetch, observe, share, built);
    case image::Transport::Oci: return image::AssembleDirectory(*ref, archiveAbs, tmp.staging(), observe, share, built);
    case image::Transport::OciArchive:
    case image::Transport::DockerArchive: break;
  }
  if (auto unpacked = unpackInto(tmp, archiveAbs, ref->text, lock, observe); !unpacked) return unpacked;
  return image::AssembleArchive(*ref, tmp.staging(), observe, share, built);
}

// One import of `name`, from archive or reference to the published image.
struct ImportJob {
  const Store& store;
  const std::optional<image::Reference>& ref;
  const std::string& archiveAbs;  // empty for docker://
  const std::string& source;      // what image.json records
  std::string_view name;
  const ImagesDir& images;
  const LoadOptions& options;
};

// Builds the image in its staging directory and publishes it, while the
// import lock is held.
sys::Status importLocked(const ImportJob& job, const ImportLock& lock, const SharedArea& area) {
  const auto& [store, ref, archiveAbs, source, name, images, options] = job;
  // Whatever is here was left by an import that was interrupted. Another
  // member's, which only they may delete, goes aside as a removal's
  // leftover does, for them to delete with their next load or rmi.
  const std::string tmpName = std::string(name) + std::string(stagingSuffix);
  if (auto removed = sys::RemoveAllAt(images.fd.get(), tmpName, images.at(tmpName)); !removed) {
    if (!(removed.error().Is(EACCES) || removed.error().Is(EPERM)) || ownedByCaller(images, tmpName)) return removed;
    if (auto aside = renameAside(images, tmpName); !aside) return removed;
  }
  // Made after the lock was taken, so a failed import's tree goes while it is held.
  auto made = StagingDir::make(images, name);
  if (!made) return sys::Fail(made.error());
  StagingDir& tmp = *made;
  if (::mkdirat(tmp.fd(), "rootfs", storeDirMode) != 0)
    return sys::Fail(sys::PathError("mkdir", tmp.at("rootfs"), errno));

  image::Built built;
  if (auto filled = build(store, ref, archiveAbs, tmp, lock.passAs(3), options, area, &built); !filled) return filled;
  const char* what = ref ? "image" : archiveAbs == StandardInput ? "archive on" : "archive";
  if (auto checked = checkNotEmpty(tmp, what, shown(source)); !checked) return checked;

  ImageMeta meta{std::string(name), source, std::chrono::system_clock::now()};
  auto json = encodeImageMeta(meta);
  if (!json) return sys::Fail(json.error());
  json->push_back('\n');
  if (auto ours = tmp.stillOurs(); !ours) return ours;
  if (built.layered) {
    const std::string pool = area.sharing().area >= 0 ? area.uid() : "";
    const std::string file(layersFile);
    if (auto written =
            sys::WriteFileAt(tmp.fd(), file, tmp.at(file), encodeImageLayers({pool, built.layers}), storeFileMode);
        !written)
      return written;
  }
  if (auto written = sys::WriteFileAt(tmp.fd(), "image.json", tmp.at("image.json"), *json, storeFileMode); !written)
    return written;
  if (auto opened = tmp.openUp(); !opened) return opened;
  if (auto ours = tmp.stillOurs(); !ours) return ours;
  return tmp.publishAs(name, options.existing);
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

  if (auto made = sys::MkdirAll(sys::Join({Root, "images"}), storeDirMode); !made) return sys::Fail(made.error());
  // Everything from here on works below the directory opened here,
  // whatever its name leads to meanwhile.
  auto images = openImagesDir(Root);
  if (!images) return sys::Fail(images.error());
  removeLeftovers(*images);
  std::optional<SharedArea> area;
  sys::Status imported;
  {
    auto lock = ImportLock::acquire(*images, name);
    if (!lock) return sys::Fail(lock.error());
    // An import that held the lock before us may have published the image.
    if (!replace && exists(dir)) return taken(*this, name, options.existing);
    // Held from before anything is pooled until the image that lists what
    // it pooled is published: no sweep takes it away meanwhile.
    area.emplace(SharedArea::Open(Root, Use::Load));
    imported = importLocked({*this, ref, archiveAbs, source, name, *images, options}, *lock, *area);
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
