// A writable root: bwrap mounts an overlay whose lower layer is the image's
// root filesystem and whose upper layer is a tmpfs of its own
// ("--overlay-src PATH --tmp-overlay /"), so what the command writes is
// copied up into memory and the image is never changed, a file that it
// shares with other images by hard links included.
//
// bwrap takes the lower layer as a path, never as a descriptor, and opens it
// again as it mounts: a "/proc/self/fd/N" it first resolves to the path the
// link names, and it does not check, as it does for --ro-bind-fd, that what
// it mounted is the directory the descriptor holds. The path handed over is
// therefore one that leads to the very directory the mount points were
// judged in and that nobody but the user and root can make lead elsewhere.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "engine/internal.h"
#include "sys/format.h"
#include "sys/names.h"

namespace engine {
namespace {

bool trustedOwner(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

sys::Error changeable(const std::string& path, const std::string& why) {
  return sys::Error(
      sys::Format("--writable-tmpfs needs a path to the image that only you and root can change: %s %s", path, why));
}

// Why others could make `child`, an entry of the directory `parent` (at
// `parentPath`), another one: the directory is someone else's, or it lets
// others rename its entries (written by the group or by all, without the
// sticky bit that keeps each entry to its owner, or over an entry of
// theirs). A group's write bit also shows any ACL that lets another user
// write.
std::optional<sys::Error> othersMayRename(const std::string& parentPath, const struct stat& parent,
                                          const struct stat& child) {
  if (!trustedOwner(parent))
    return changeable(parentPath, sys::Format("belongs to uid %d", static_cast<std::int64_t>(parent.st_uid)));
  if ((parent.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
  if ((parent.st_mode & S_ISVTX) != 0 && trustedOwner(child)) return std::nullopt;
  return changeable(parentPath, "may be written by others");
}

}  // namespace

sys::Result<std::string> overlayLower(const sys::InRoot& root) {
  // Where the directory is now, as the kernel names it.
  char link[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(root.Dir());
  const ssize_t n = ::readlink(self.c_str(), link, sizeof link);
  if (n < 0) return sys::Fail(sys::PathError("readlink", self, errno));
  if (static_cast<size_t>(n) == sizeof link) return sys::Fail(sys::PathError("readlink", self, ENAMETOOLONG));
  const std::string path(link, static_cast<size_t>(n));
  // A directory removed meanwhile ("/x (deleted)") is refused by the walk.
  if (path.empty() || path[0] != '/') return sys::Fail(sys::PathError("open", root.Path(), ENOENT));

  // Down from "/", never through a link: the path the kernel gave has none.
  sys::Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!dir || ::fstat(dir.get(), &st) != 0) return sys::Fail(sys::PathError("open", "/", errno));
  std::string walked = "/";
  sys::PathNames names;
  for (const std::string& name : sys::SplitNames(path)) {
    sys::Fd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    names.push_back(name);
    std::string at = sys::RootedPath(names);
    struct stat nextSt;
    if (!next || ::fstat(next.get(), &nextSt) != 0) return sys::Fail(sys::PathError("open", at, errno));
    if (auto refused = othersMayRename(walked, st, nextSt)) return sys::Fail(*refused);
    dir = std::move(next);
    st = nextSt;
    walked = std::move(at);
  }
  struct stat judged;
  if (::fstat(root.Dir(), &judged) != 0) return sys::Fail(sys::PathError("stat", root.Path(), errno));
  // Moved or replaced since the kernel named it: not the directory judged.
  if (st.st_dev != judged.st_dev || st.st_ino != judged.st_ino)
    return sys::Fail(sys::PathError("open", root.Path(), ELOOP));
  return path;
}

namespace {

// What the kernel's trial found, as the child's exit status.
enum Trial { Mounted = 0, Inconclusive = 1, NoOverlayfs = 2, RefusedInUserns = 3 };

bool writeAll(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto length = static_cast<ssize_t>(std::strlen(text));
  const bool written = ::write(fd, text, static_cast<size_t>(length)) == length;
  return ::close(fd) == 0 && written;
}

// In the child: a user and mount namespace of its own, a tmpfs there, and an
// overlay on it as bwrap mounts it (in a user namespace, with user xattrs).
// Only system calls, on texts made before the fork.
[[noreturn]] void tryOverlay(const char* uidMap, const char* gidMap) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(Inconclusive);
  if (!writeAll("/proc/self/setgroups", "deny") || !writeAll("/proc/self/uid_map", uidMap) ||
      !writeAll("/proc/self/gid_map", gidMap))
    ::_exit(Inconclusive);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0)
    ::_exit(Inconclusive);
  for (const char* dir : {"/tmp/l", "/tmp/u", "/tmp/w", "/tmp/m"})
    if (::mkdir(dir, 0700) != 0) ::_exit(Inconclusive);
  if (::mount("overlay", "/tmp/m", "overlay", 0, "lowerdir=/tmp/l,upperdir=/tmp/u,workdir=/tmp/w,userxattr") == 0)
    ::_exit(Mounted);
  ::_exit(errno == ENODEV ? NoOverlayfs : RefusedInUserns);
}

}  // namespace

std::optional<std::string> kernelLacksOverlay() {
  const std::string uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());
  const std::string uidMap = sys::Format("%s %s 1", uid, uid), gidMap = sys::Format("%s %s 1", gid, gid);
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) tryOverlay(uidMap.c_str(), gidMap.c_str());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return std::nullopt;
  if (!WIFEXITED(status)) return std::nullopt;
  switch (WEXITSTATUS(status)) {
    case NoOverlayfs: return "--writable-tmpfs needs overlayfs, which this kernel lacks";
    case RefusedInUserns:
      return "--writable-tmpfs needs a kernel that mounts overlayfs in user namespaces (Linux 5.11 or later)";
    default: return std::nullopt;
  }
}

}  // namespace engine
