// Taking images out of the store: rmi, the old tree of a replaced image,
// and what interrupted removals left.
//
// A removal takes the image out of the store by one rename within images/ to
// a hidden name, so that listing and lookup see it whole or not at all, and
// only then deletes its files. From before the rename to the end it holds an
// exclusive flock on the image's directory: a run holds a shared one while
// its sandbox lives, so the removal refuses such an image, and a later clean
// up tells a removal still at work from one that was interrupted (the kernel
// drops the lock of a process that dies).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <optional>

#include "store/internal.h"
#include "store/names.h"
#include "store/shared.h"
#include "store/store.h"
#include "sys/fd.h"
#include "sys/format.h"
#include "sys/fs.h"
#include "sys/path.h"
#include "sys/text.h"

namespace store {
namespace {

// True while an import of `name` holds its lock. Probes without creating the
// lock file, so that a store that is not writable can be asked too.
bool importRunning(const ImagesDir& images, std::string_view name) {
  sys::Fd fd(::openat(images.fd.get(), importLockName(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return fd && flockRetrying(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// Why the image's lock is held: runs share it, a removal at work holds it
// alone, and so keeps even a shared lock away.
sys::Error holderError(int fd, std::string_view name) {
  if (flockRetrying(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    return sys::Errorf("image %q is being removed by another process", name);
  (void)::flock(fd, LOCK_UN);
  return sys::Errorf("image %q is in use by a running sandbox", name);
}

}  // namespace

std::string uniqueSuffix() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    static std::atomic<std::uint64_t> counter;
    bits = (static_cast<std::uint64_t>(::getpid()) << 32) ^ static_cast<std::uint64_t>(::time(nullptr)) ^ ++counter;
  }
  std::string s;
  sys::AppendHex(s, bits, 16);
  return s;
}

bool ownedByCaller(const ImagesDir& images, const std::string& name) {
  struct stat st;
  return ::fstatat(images.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid == ::geteuid();
}

sys::Result<std::string> renameAside(const ImagesDir& images, const std::string& name) {
  for (;;) {
    std::string hidden = std::string(removingPrefix) + uniqueSuffix();
    auto renamed = sys::RenameNoReplaceAt(images.fd.get(), name, hidden, images.path);
    if (renamed) return hidden;
    if (!renamed.error().Is(EEXIST)) return sys::Fail(renamed.error());
  }
}

namespace {

sys::Error noSuchImage(std::string_view name) { return sys::Errorf("no such image: %s", name); }

}  // namespace

sys::Status Store::Remove(std::string_view name) const {
  const NameCheck named = checkName(name);
  if (named == NameCheck::BadCharacters) return sys::Fail(sys::Errorf("invalid image name: %q", name));
  const std::string dir = imageDir(name);
  // Opened once, and used by its descriptor alone: another member of a store
  // a group shares may swap images/ for a link of theirs at any moment.
  auto images = openImagesDir(Root);
  if (!images) {
    if (images.error().Is(ENOENT)) return sys::Fail(noSuchImage(name));
    return sys::Fail(images.error());
  }
  removeLeftovers(*images);
  // And what an interrupted removal left to sweep.
  SharedArea::Open(Root, Use::Sweep).Release(*this);
  // Staging directories are not images.
  if (named == NameCheck::Reserved) return sys::Fail(noSuchImage(name));
  if (importRunning(*images, name))
    return sys::Fail(sys::Errorf("image %q is being imported by another process", name));

  const std::string entry(name);
  const int at = images->fd.get();
  // A link at the name is followed only when the caller or root owns it.
  int follow = 0;
  auto opened = [&](int flags) { return sys::Fd(::openat(at, entry.c_str(), flags | O_CLOEXEC | follow)); };
  sys::Fd lock;
  for (;;) {
    struct stat st;
    if (::fstatat(at, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return sys::Fail(noSuchImage(name));
      return sys::Fail(sys::PathError("lstat", dir, errno));
    }
    // Whatever else stands at the name (a file, a dangling link, a link of
    // another member's, which no run follows) is no image anyone can run,
    // and goes without a lock; so does an image on a store that cannot lock.
    follow = S_ISLNK(st.st_mode) && !trustedOwner(st) ? O_NOFOLLOW : 0;
    lock = opened(O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!lock) {
      if (errno == ENOENT) continue;
      break;
    }
    if (flockRetrying(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return sys::Fail(holderError(lock.get(), name));
      lock.reset();
      break;
    }
    if (stillNamesIn(at, entry, lock.get(), 0)) break;
  }

  // Whose layers the image used: once it is gone, they may be nobody's. The
  // sweep is marked due before the image goes, so that a removal killed
  // right after leaves it due all the same.
  const sys::Fd image = opened(O_PATH | O_DIRECTORY);
  auto layers = image ? readImageLayers(image.get(), dir) : sys::Result<ImageLayers>(ImageLayers{});
  std::optional<SharedArea> area;
  if (layers && !layers->pool.empty()) {
    area.emplace(SharedArea::Open(Root, Use::Sweep));
    if (layers->pool == area->uid()) {
      area->Due();
    } else {
      TellDue(Root, layers->pool);
      area.reset();
    }
  }
  auto hidden = renameAside(*images, entry);
  if (!hidden) return sys::Fail(hidden.error());
  if (area) area->Release(*this);
  if (auto removed = sys::RemoveAllAt(at, *hidden, images->at(*hidden)); !removed) {
    // In a store a group shares, the files of another member's image may be
    // theirs to delete alone: the image has left the store for everyone, and
    // what remains goes with the next load or rmi of someone who may delete it.
    if ((removed.error().Is(EACCES) || removed.error().Is(EPERM)) && !ownedByCaller(*images, *hidden)) return {};
    return sys::Fail(
        sys::Errorf("deleting the files of image %q failed: %w (the image is gone; the next rmi or load tries again)",
                    name, removed.error()));
  }
  return {};
}

// The new image goes to a removal name first, locked as a removal locks it,
// and is then swapped with the old one: the swap is the one rename that
// publishes it, and it leaves the old tree where every sweep finds it,
// whenever this process ends.
sys::Status publishReplacing(const ImagesDir& images, int stagingFd, const std::string& staging,
                             const std::string& name) {
  const int at = images.fd.get();
  sys::Fd lock = reopenDir(stagingFd);
  if (!lock) return sys::Fail(sys::PathError("open", images.at(staging), errno));
  if (flockRetrying(lock.get(), LOCK_EX) != 0) return sys::Fail(sys::PathError("flock", images.at(staging), errno));
  auto aside = renameAside(images, staging);
  if (!aside) return sys::Fail(aside.error());
  // A sandbox being set up on the old tree has it mounted first (lease.cpp):
  // otherwise bwrap could bind the new tree by its name, one that nobody
  // leased, whose mount points were never made and whose links were never
  // judged.
  sys::Fd oldImage(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  sys::Fd oldTree(oldImage ? ::openat(oldImage.get(), "rootfs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
  if (oldTree) (void)flockRetrying(oldTree.get(), LOCK_EX);
  auto swapped = sys::RenameExchangeAt(at, *aside, name, images.path);
  oldTree.reset();
  // Nothing to replace after all: whatever stood there went meanwhile.
  if (!swapped && swapped.error().Is(ENOENT)) swapped = sys::RenameNoReplaceAt(at, *aside, name, images.path);
  if (!swapped) {
    (void)sys::RemoveAllAt(at, *aside, images.at(*aside));
    return sys::Fail(sys::Errorf("replacing %s failed: %w", images.at(name), swapped.error()));
  }
  lock.reset();
  removeLeftovers(images);
  return {};
}

void removeLeftovers(const ImagesDir& images) {
  const int at = images.fd.get();
  auto entries = sys::ReadDirAt(at, ".", images.path);
  if (!entries) return;
  for (const sys::DirEntry& e : *entries) {
    if (!e.name.starts_with(removingPrefix)) continue;
    // A link or a file that stood at an image's name holds nothing to lock.
    if (e.type != DT_DIR) {
      (void)::unlinkat(at, e.name.c_str(), 0);
      continue;
    }
    sys::Fd lock(::openat(at, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!lock) continue;
    // A removal at work holds the lock until it is done.
    if (flockRetrying(lock.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
    if (stillNamesIn(at, e.name, lock.get())) (void)sys::RemoveAllAt(at, e.name, images.at(e.name));
  }
}

void removeLeftovers(const std::string& images) {
  if (auto opened = openImagesDir(sys::Dir(images))) removeLeftovers(*opened);
}

}  // namespace store
