// What the store's operations share below the public header: the modes of
// the store's own files, the names inside ROOT/images that the store keeps
// for itself (import locks and removals; none of them a valid image name, so
// listing and lookup never see them), images/ and an image's directory
// opened once with only trusted links followed, and the locks and renames of
// imports and removals.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "store/store.h"
#include "sys/fd.h"
#include "sys/format.h"
#include "sys/fs.h"
#include "sys/path.h"

namespace store {

// The modes the store asks for when it makes its own directories and files
// (the root, images/, staging directories, image.json, lock files): the
// umask decides, so that a group can share a store.
inline constexpr mode_t storeDirMode = sys::UmaskDirMode;
inline constexpr mode_t storeFileMode = sys::UmaskFileMode;

// Held by an import of `name` from before its staging directory is cleared
// until the image is published: its name in images/, and its path.
inline std::string importLockName(std::string_view name) { return sys::Format(".%s.lock", name); }
inline std::string importLockPath(std::string_view images, std::string_view name) {
  return sys::Join({images, importLockName(name)});
}

// flock(2), again when a signal interrupted it.
inline int flockRetrying(int fd, int operation) {
  int rc;
  do rc = ::flock(fd, operation);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// An image that is being removed, or whose removal was interrupted, under a
// unique name. The "~" keeps these apart from import locks, whatever the
// image name.
inline constexpr std::string_view removingPrefix = ".rmi~";

// An image's directory and root filesystem, each opened once (O_PATH) for
// a sandbox or a reader. A symbolic link on the way (images/, images/NAME,
// rootfs) is followed only when the caller or root owns it; anyone else's is
// refused with one line that names it and its owner (ELOOP).
struct OpenImage {
  std::string dir;  // ROOT/images/NAME, for messages
  sys::Fd dirFd;
  std::string rootfs;  // DIR/rootfs, for messages
  sys::Fd rootfsFd;
};
sys::Result<OpenImage> openImage(const Store& st, std::string_view name);
// Whether a link with the status `st` may be followed in a store: the
// caller's own, or root's.
bool trustedOwner(const struct stat& st);
// Refuses a store whose images/ is a link that trustedOwner refuses, for a
// load, before it starts, with openImage's line. Nothing there, or anything
// else, passes.
sys::Status checkImagesDir(const Store& st);

// The store's images/, opened once (O_PATH) as openImage opens it, for the
// operations that work on it by name (load, rmi, listing, the sweep): in a
// store a group shares, another member may rename it away and put a link
// there after it was judged, so every lookup, rename and removal of theirs
// works below `fd`, and `path` only names it in messages.
struct ImagesDir {
  sys::Fd fd;
  std::string path;  // ROOT/images
  // The path of its entry `name`, for messages.
  std::string at(std::string_view name) const { return sys::Join({path, name}); }
};
// Fails as openImage does; ENOENT when there is none.
sys::Result<ImagesDir> openImagesDir(const std::string& root);
// Whether the entry `name` of `dir` is still the directory open as `fd`;
// `flags` 0 follows a link at `name`, as a look-up that followed it did.
bool stillNamesIn(int dir, const std::string& name, int fd, int flags = AT_SYMLINK_NOFOLLOW);
// The regular file `file` of the image's directory, never through a link;
// the empty text when it is missing.
sys::Result<std::string> readImageFile(const OpenImage& image, std::string_view file, std::size_t limit);
// The directory open as `fd` (O_PATH will do) opened again for reading, as
// flock needs: a description of its own, so a lock taken on it is not
// shared with `fd`. Empty, with errno, when that fails.
sys::Fd reopenDir(int fd);

// The directory of an image, opened to be locked. It follows a link, as the
// look-up does, so that a run and a removal lock the same directory.
sys::Fd openImageDir(const std::string& path, int extraFlags = 0);
// Whether `path` still names the directory open as `fd`: between opening and
// locking, a removal may have renamed it away, or an import may have
// published a new image under the name.
bool stillNames(const std::string& path, int fd);

// Deletes what interrupted removals left in `images`, skipping any tree that
// a removal is still working on. Best effort: what cannot be deleted now is
// tried again next time.
void removeLeftovers(const ImagesDir& images);
// The same for ROOT/images named by its path, opened as openImagesDir opens it.
void removeLeftovers(const std::string& images);

// Publishes the finished staging directory `staging` of `images`, open as
// `stagingFd`, as the image directory `name` in one rename, whatever stands
// there. The old tree is deleted at once unless a sandbox runs on it; then
// the sweep after the last one does.
sys::Status publishReplacing(const ImagesDir& images, int stagingFd, const std::string& staging,
                             const std::string& name);

// Whether the caller owns what stands at the entry `name` of `images` (or
// nothing does).
bool ownedByCaller(const ImagesDir& images, const std::string& name);
// Renames the entry `name` of `images` to a new hidden removal name, which
// it returns: a tree that the next sweep (removeLeftovers) deletes.
sys::Result<std::string> renameAside(const ImagesDir& images, const std::string& name);

// 16 random hex digits, for names that must not be guessed or collide.
std::string uniqueSuffix();

}  // namespace store
