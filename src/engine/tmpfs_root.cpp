// A sandbox root that bwrap builds on a tmpfs, for an image the user may not
// write: the image's top-level entries are bound there read-only and its
// top-level links made again as links, so that bwrap can make new mount
// points at the top of the sandbox without touching the image.
//
// Each entry is opened here, without following a link, and bwrap binds the
// descriptor: an entry that is swapped for a link after we looked at it can
// never make bwrap bind something else of the host.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/internal.h"
#include "sys/format.h"

namespace engine {
namespace {

sys::Result<std::string> linkTarget(int fd, const std::string& host) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
    if (n < 0) return sys::Fail(sys::PathError("readlink", host, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

sys::Result<std::vector<TopEntry>> topEntries(const sys::InRoot& root, const std::vector<std::string>& covered) {
  sys::Fd dirFd = root.OpenResolved({}, O_RDONLY | O_DIRECTORY);
  if (!dirFd) return sys::Fail(sys::PathError("open", root.Path(), errno));
  DIR* dir = ::fdopendir(dirFd.get());
  if (dir == nullptr) return sys::Fail(sys::PathError("open", root.Path(), errno));
  const int fd = dirFd.release();
  std::vector<TopEntry> entries;
  sys::Status failed;
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string host = root.HostPath({name});
    TopEntry entry{name, {}, sys::Fd(::openat(fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC))};
    struct stat st;
    if (!entry.fd || ::fstat(entry.fd.get(), &st) != 0) {
      failed = sys::Fail(sys::PathError("open", host, errno));
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      auto target = linkTarget(entry.fd.get(), host);
      if (!target) {
        failed = sys::Fail(target.error());
        break;
      }
      entry.link = std::move(*target);
      entry.fd.reset();
    } else if (S_ISDIR(st.st_mode) && std::find(covered.begin(), covered.end(), name) != covered.end()) {
      // A fixed mount lands right on it.
      errno = 0;
      continue;
    }
    entries.push_back(std::move(entry));
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (!failed) return sys::Fail(failed.error());
  if (err != 0) return sys::Fail(sys::PathError("readdirent", root.Path(), err));
  return entries;
}

}  // namespace engine
