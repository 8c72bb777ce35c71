#include "store/outfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "store/internal.h"
#include "sys/format.h"
#include "sys/fs.h"
#include "sys/path.h"

namespace store {
namespace {

// The hidden names of `path` in its directory: ".NAME.save~" and a suffix.
std::string hiddenPrefix(const std::string& path) {
  std::string prefix(".");
  prefix.append(sys::Base(path)).append(".save~");
  return prefix;
}

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Removes the hidden files of earlier saves to `path` that nothing writes
// any more: their writer held a lock on them until it ended. Best effort;
// a file that cannot be removed now is tried again by the next save.
void removeStale(const std::string& path) {
  const std::string dir = sys::Dir(path);
  const std::string prefix = hiddenPrefix(path);
  auto entries = sys::ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.type != DT_REG || !e.name.starts_with(prefix)) continue;
    const std::string stale = sys::Join({dir, e.name});
    sys::Fd fd(::open(stale.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd && flockRetrying(fd.get(), LOCK_EX | LOCK_NB) == 0) (void)::unlink(stale.c_str());
  }
}

// A hidden name beside `path` that nothing has.
sys::Result<std::pair<std::string, sys::Fd>> createHidden(const std::string& path) {
  for (;;) {
    std::string temp = sys::Join({sys::Dir(path), hiddenPrefix(path) + uniqueSuffix()});
    sys::Fd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd) return std::pair{std::move(temp), std::move(fd)};
    if (errno != EEXIST) return sys::Fail(sys::PathError("open", path, errno));
  }
}

}  // namespace

sys::Result<OutFile> OutFile::Create(const std::string& path) {
  // The rename at the end would fail after all the work.
  if (auto st = sys::Stat(path); st && S_ISDIR(st->st_mode)) return sys::Fail(sys::PathError("open", path, EISDIR));
  // Under the umask, as any file a program writes.
  sys::Fd fd(::open(sys::Dir(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
  std::string temp;
  if (!fd) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return sys::Fail(sys::PathError("open", path, errno));
    removeStale(path);
    auto hidden = createHidden(path);
    if (!hidden) return sys::Fail(hidden.error());
    temp = std::move(hidden->first);
    fd = std::move(hidden->second);
  }
  // Held until the process ends: a file with a hidden name is then known to
  // be in use.
  if (flockRetrying(fd.get(), LOCK_EX) != 0) {
    if (!temp.empty()) (void)::unlink(temp.c_str());
    return sys::Fail(sys::PathError("flock", path, errno));
  }
  return OutFile(path, std::move(temp), std::move(fd));
}

OutFile::~OutFile() {
  if (!temp_.empty()) (void)::unlink(temp_.c_str());
}

sys::Status OutFile::Commit() {
  // Renamed only once its content is on the disk: a crash must not leave a
  // file of the right name with a part of the content.
  if (::fsync(fd_.get()) != 0) return sys::Fail(sys::PathError("fsync", path_, errno));
  if (temp_.empty()) {
    // Nothing at `path`: the file gets its name in one step.
    if (::linkat(AT_FDCWD, procPath(fd_.get()).c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      fd_.reset();
      return {};
    }
    if (errno != EEXIST) return sys::Fail(sys::PathError("link", path_, errno));
    for (;;) {
      std::string temp = sys::Join({sys::Dir(path_), hiddenPrefix(path_) + uniqueSuffix()});
      if (::linkat(AT_FDCWD, procPath(fd_.get()).c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temp_ = std::move(temp);
        break;
      }
      if (errno != EEXIST) return sys::Fail(sys::PathError("link", path_, errno));
    }
  }
  if (::rename(temp_.c_str(), path_.c_str()) != 0)
    return sys::Fail(sys::Error(sys::Format("rename %s %s: %s", temp_, path_, sys::Reason(errno)), errno));
  temp_.clear();
  fd_.reset();
  return {};
}

}  // namespace store
