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
#include <string_view>
#include <vector>

#include "store/internal.h"
#include "sys/format.h"
#include "sys/fs.h"
#include "sys/inroot.h"
#include "sys/path.h"
#include "sys/text.h"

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

// At most as many links as the kernel follows in one look-up.
constexpr int maxLinks = 40;

// Pushes the components of `path` onto `rest`, the first one last, so that
// it is the next to be taken.
void pushComponents(std::vector<std::string>& rest, std::string_view path) {
  const auto parts = sys::Split(path, '/');
  for (auto it = parts.rbegin(); it != parts.rend(); ++it)
    if (!it->empty() && *it != ".") rest.emplace_back(*it);
}

// The directory that the link `link` (read as `target` from the directory
// `from`) leads to, followed as the kernel would follow it, except that every
// further link on the way must be trusted too: a link of yours, or of root's,
// that another member moved into a directory of theirs would otherwise go on
// through whatever links they put beside it.
sys::Result<sys::Fd> followTrusted(int from, const std::string& target, const std::string& link) {
  auto failed = [&](int err) { return sys::Fail(sys::PathError("open", link, err)); };
  std::vector<std::string> rest;
  pushComponents(rest, target);
  const bool absolute = target.starts_with('/');
  sys::Fd at(absolute ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : ::openat(from, ".", O_PATH | O_CLOEXEC));
  if (!at) return failed(errno);
  // Where `at` stands, lexically, to name a link met on the way.
  std::string shown = absolute ? "/" : sys::Dir(link);
  for (int links = 0; !rest.empty();) {
    const std::string name = std::move(rest.back());
    rest.pop_back();
    if (name == "..") {
      at.reset(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!at) return failed(errno);
      shown = sys::Dir(shown);
      continue;
    }
    sys::Fd next(::openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return failed(errno);
    struct stat st;
    if (::fstat(next.get(), &st) != 0) return failed(errno);
    const std::string entry = sys::Join({shown, name});
    if (S_ISDIR(st.st_mode)) {
      at = std::move(next);
      shown = entry;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) return failed(ENOTDIR);
    if (!trustedOwner(st)) return sys::Fail(untrustedLink(entry, st.st_uid));
    if (++links > maxLinks) return failed(ELOOP);
    auto more = sys::ReadLinkFd(next.get(), entry);
    if (!more) return sys::Fail(more.error());
    if (more->starts_with('/')) {
      at.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!at) return failed(errno);
      shown.assign(1, '/');
    }
    pushComponents(rest, *more);
  }
  return at;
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
  // The link read from the very entry judged, and followed from the
  // directory that holds it.
  auto target = sys::ReadLinkFd(fd.get(), path);
  if (!target) return sys::Fail(target.error());
  return followTrusted(parent, *target, path);
}

}  // namespace

sys::Result<ImagesDir> openImagesDir(const std::string& root) {
  ImagesDir images{{}, sys::Join({root, "images"})};
  // The store root is the caller's own choice, taken as it is named; a
  // root that is missing or no directory leaves images/ unreachable, and is
  // told as images/ would be.
  sys::Fd rootFd(::open(sys::Dir(images.path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd) return sys::Fail(sys::PathError("open", images.path, errno));
  auto fd = openTrusted(rootFd.get(), "images", images.path);
  if (!fd) return sys::Fail(fd.error());
  images.fd = std::move(*fd);
  return images;
}

bool stillNamesIn(int dir, const std::string& name, int fd, int flags) {
  struct stat held, current;
  return ::fstat(fd, &held) == 0 && ::fstatat(dir, name.c_str(), &current, flags) == 0 &&
         held.st_dev == current.st_dev && held.st_ino == current.st_ino;
}

sys::Result<OpenImage> openImage(const Store& st, std::string_view name) {
  auto images = openImagesDir(st.Root);
  if (!images) return sys::Fail(images.error());
  const int imagesFd = images->fd.get();
  OpenImage image;
  image.dir = st.imageDir(name);
  auto dir = openTrusted(imagesFd, std::string(name), image.dir);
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
