// An image's directory and root filesystem, opened once for whatever reads
// the image, so that nothing another member of a shared store swaps in after
// the look-up is ever used.
//
// In a store a group shares, every member may replace any entry of images/
// and of each image's directory. A symbolic link there is followed only when
// the caller or root made it (a store's keeper may keep an image's tree
// elsewhere); anyone else's could lead a run, inspect or save of root's to
// any directory of the host. The files beside the tree are read relative to
// the opened directory and never through a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "store/internal.h"
#include "sys/format.h"
#include "sys/fs.h"
#include "sys/inroot.h"
#include "sys/path.h"

namespace store {

bool trustedOwner(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

namespace {

// Carries ELOOP: a link that is not followed.
sys::Error untrustedLink(const std::string& path, uid_t owner) {
  return sys::Error(sys::Format("refusing %s: a symbolic link owned by uid %d (only links of your own or root's are "
                                "followed in a store)",
                                path, static_cast<std::int64_t>(owner)),
                    ELOOP);
}

// The directory `name` of `parent` (`path` in messages), opened O_PATH: a
// directory itself, or a link to one that the caller or root owns.
sys::Result<sys::Fd> openTrusted(int parent, const std::string& name, const std::string& path) {
  sys::Fd fd(::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return sys::Fail(sys::PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sys::Fail(sys::PathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return fd;
  if (!S_ISLNK(st.st_mode)) return sys::Fail(sys::PathError("open", path, ENOTDIR));
  if (!trustedOwner(st)) return sys::Fail(untrustedLink(path, st.st_uid));
  // The link read from the very entry judged, and followed as the kernel
  // would: from the directory that holds it.
  auto target = sys::ReadLinkFd(fd.get(), path);
  if (!target) return sys::Fail(target.error());
  sys::Fd dir(::openat(parent, target->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return sys::Fail(sys::PathError("open", path, errno));
  return dir;
}

// ROOT/images, opened O_PATH; a root that cannot be opened is named as
// `shownRoot`.
sys::Result<sys::Fd> openImages(const std::string& root, const std::string& shownRoot) {
  // The store root is the caller's own choice, taken as it is named.
  sys::Fd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd) return sys::Fail(sys::PathError("open", shownRoot, errno));
  return openTrusted(rootFd.get(), "images", sys::Join({root, "images"}));
}

}  // namespace

sys::Result<ImagesDir> openImagesDir(const std::string& root) {
  const std::string path = sys::Join({root, "images"});
  // A root that cannot be opened is told as its images/ would be.
  auto handle = openImages(root, path);
  if (!handle) return sys::Fail(handle.error());
  ImagesDir images{reopenDir(handle->get()), path};
  if (!images.fd) return sys::Fail(sys::PathError("open", images.path, errno));
  return images;
}

bool stillNamesIn(int dir, const std::string& name, int fd) {
  struct stat held, current;
  return ::fstat(fd, &held) == 0 && ::fstatat(dir, name.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == current.st_dev && held.st_ino == current.st_ino;
}

sys::Result<OpenImage> openImage(const Store& st, std::string_view name) {
  auto imagesFd = openImages(st.Root, st.Root);
  if (!imagesFd) return sys::Fail(imagesFd.error());
  OpenImage image;
  image.dir = st.imageDir(name);
  auto dir = openTrusted(imagesFd->get(), std::string(name), image.dir);
  if (!dir) return sys::Fail(dir.error());
  image.dirFd = std::move(*dir);
  image.rootfs = sys::Join({image.dir, "rootfs"});
  auto rootfs = openTrusted(image.dirFd.get(), "rootfs", image.rootfs);
  if (!rootfs) return sys::Fail(rootfs.error());
  image.rootfsFd = std::move(*rootfs);
  return image;
}

sys::Status checkImagesDir(const Store& st) {
  const std::string images = sys::Join({st.Root, "images"});
  struct stat link;
  if (::lstat(images.c_str(), &link) != 0 || !S_ISLNK(link.st_mode) || trustedOwner(link)) return {};
  return sys::Fail(untrustedLink(images, link.st_uid));
}

sys::Result<std::string> readImageFile(const OpenImage& image, std::string_view file, std::size_t limit) {
  const std::string name(file);
  auto text = sys::ReadRegularFileAt(image.dirFd.get(), name, sys::Join({image.dir, name}), limit);
  if (!text && text.error().Is(ENOENT)) return std::string();
  return text;
}

sys::Fd reopenDir(int fd) { return sys::Fd(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC)); }

}  // namespace store
