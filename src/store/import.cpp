// Importing an image: validate, build its root filesystem in a staging
// directory beside the image's final place (image/image.h: BuildRootFS,
// which reads every transport), write image.json, and publish the whole
// image by one rename that never replaces anything.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // What is in it goes through the descriptor, and only then the name, and
  // only as an empty directory: another member may rename the staging
  // directory away and something else onto its name at any moment, and
  // whatever stands there then is not ours to remove.
  std::vector<std::string> entries;
  sys::DirReader reader(fd_.get());
  sys::DirEntryRef e;
  while (reader.Next(&e)) entries.emplace_back(e.name);
  for (const std::string& entry : entries) (void)sys::RemoveAllAt(fd_.get(), entry, at(entry));
  if (stillNamesIn(images_.fd.get(), name_, fd_.get())) (void)::unlinkat(images_.fd.get(), name_.c_str(), AT_REMOVEDIR);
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
                                            : sys::RenameNoReplaceAt(images_.fd.get(), name_, target, images_.path);
  published_ = renamed.has_value();
  return renamed;
}

// The tree of an image of the caller's that the archive of `digest` made
// under `umask`, and whose files the caller's area keeps: where a load of the
// same archive finds its files.
std::optional<image::TreeAt> keptTree(const Store& store, const SharedArea& area, const std::string& digest,
                                      const std::string& umask) {
  auto names = store.List();
  if (!names) return std::nullopt;
  for (const std::string& name : *names) {
    auto opened = openImage(store, name);
    if (!opened) continue;
    auto layers = readImageLayers(opened->dirFd.get(), opened->dir);
    if (!layers || layers->pool != area.uid()) continue;
    for (const image::LayerUsed& l : layers->layers)
      if (l.digest == digest && l.archive == umask && l.kept)
        return image::TreeAt{std::move(opened->rootfsFd), std::move(opened->rootfs)};
  }
  return std::nullopt;
}

// One import of `name`, from its input to the published image.
struct ImportJob {
  const Store& store;
  const image::Input& input;
  std::string_view name;
  const ImagesDir& images;
  const LoadOptions& options;
};

// Builds the image in its staging directory and publishes it, while the
// import lock is held.
sys::Status importLocked(const ImportJob& job, const ImportLock& lock, const SharedArea& area) {
  const auto& [store, input, name, images, options] = job;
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

  image::Built built;
  const image::BuildEnv env{
      tmp.staging(), lock.passAs(3), options.observe, area.sharing(),
      [&](const std::string& digest, const std::string& umask) { return keptTree(store, area, digest, umask); }};
  if (auto filled = image::BuildRootFS(input, env, &built); !filled) return filled;

  ImageMeta meta{std::string(name), input.Source(), std::chrono::system_clock::now()};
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
  auto input = image::ReadInput(archive, options.fetch);
  if (!input) return sys::Fail(input.error());
  if (auto named = checkNewName(name); !named) return sys::Fail(named.error());
  if (auto located = input->Locate(); !located) return sys::Fail(located.error());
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
    imported = importLocked({*this, *input, name, *images, options}, *lock, *area);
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
