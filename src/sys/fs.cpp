#include "sys/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sys/path.h"

namespace sys {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<struct stat> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return st;
}

Result<struct stat> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  return st;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Create the parent first; trailing separators belong to this element.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parentEnd = slash;
    while (parentEnd > 0 && path[parentEnd - 1] == '/') --parentEnd;
    if (parentEnd > 0) {
      if (auto s = MkdirAll(path.substr(0, parentEnd), mode); !s) return s;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, err));
  }
  return {};
}

namespace {

// Depth-first removal that holds at most kMaxHeld directory descriptors;
// deeper levels are re-entered through "..", so trees deeper than the
// descriptor limit or PATH_MAX still go away.
constexpr size_t kMaxHeld = 64;

struct Level {
  int fd;            // -1 when released to save descriptors
  std::string name;  // name of this directory inside its parent
};

int openDirAt(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string joinNames(const std::string& root, const std::vector<Level>& stack, const char* leaf) {
  std::string p = root;
  for (size_t i = 1; i < stack.size(); ++i) p.append("/").append(stack[i].name);
  if (leaf) p.append("/").append(leaf);
  return p;
}

}  // namespace

Status RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  // Try the cheap cases first: a missing path, a non-directory, an empty dir.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) {
    int err = errno;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(PathError("unlinkat", path, err));
  }
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
  if (errno != ENOTEMPTY && errno != EEXIST) return Fail(PathError("unlinkat", path, errno));

  int top = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) {
    if (errno == ENOENT) return {};
    return Fail(PathError("open", path, errno));
  }
  std::vector<Level> stack{{top, ""}};
  auto closeAll = [&] {
    for (auto& l : stack)
      if (l.fd >= 0) ::close(l.fd);
  };

  for (;;) {
    Level& cur = stack.back();
    DIR* d = ::fdopendir(::dup(cur.fd));
    if (d == nullptr) {
      int err = errno;
      std::string p = joinNames(path, stack, nullptr);
      closeAll();
      return Fail(PathError("open", p, err));
    }
    // The descriptor's offset is shared with earlier passes: start over.
    ::rewinddir(d);
    std::string descend;
    bool failed = false;
    int failErr = 0;
    std::string failPath;
    while (struct dirent* e = ::readdir(d)) {
      const char* n = e->d_name;
      if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
      if (::unlinkat(cur.fd, n, 0) == 0 || errno == ENOENT) continue;
      if (errno == EISDIR || errno == EPERM) {
        if (::unlinkat(cur.fd, n, AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
        if (errno == ENOTEMPTY || errno == EEXIST) {
          descend = n;
          break;
        }
      }
      failed = true;
      failErr = errno;
      failPath = joinNames(path, stack, n);
      break;
    }
    ::closedir(d);
    if (failed) {
      closeAll();
      return Fail(PathError("unlinkat", failPath, failErr));
    }
    if (!descend.empty()) {
      int child = openDirAt(cur.fd, descend.c_str());
      if (child < 0) {
        int err = errno;
        std::string p = joinNames(path, stack, descend.c_str());
        closeAll();
        return Fail(PathError("open", p, err));
      }
      if (stack.size() >= kMaxHeld) {
        Level& old = stack[stack.size() - kMaxHeld];
        if (old.fd >= 0 && stack.size() - kMaxHeld > 0) {
          ::close(old.fd);
          old.fd = -1;
        }
      }
      stack.push_back({child, descend});
      continue;
    }
    // `cur` is empty now: remove it from its parent.
    if (stack.size() == 1) {
      closeAll();
      if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
      return Fail(PathError("unlinkat", path, errno));
    }
    Level done = std::move(stack.back());
    stack.pop_back();
    Level& parent = stack.back();
    if (parent.fd < 0) parent.fd = openDirAt(done.fd, "..");
    ::close(done.fd);
    if (parent.fd < 0) {
      int err = errno;
      std::string p = joinNames(path, stack, nullptr);
      closeAll();
      return Fail(PathError("open", p, err));
    }
    if (::unlinkat(parent.fd, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      int err = errno;
      std::string p = joinNames(path, stack, done.name.c_str());
      closeAll();
      return Fail(PathError("unlinkat", p, err));
    }
  }
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    return Fail(Error("rename " + from + " " + to + ": " + Reason(err), err));
  }
  return {};
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return Fail(PathError("open", path, err));
  }
  std::vector<DirEntry> out;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = IFTODT(st.st_mode);
    }
    out.push_back({e->d_name, type});
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(PathError("readdirent", path, err));
  return out;
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return Fail(PathError("open", path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd.release()) != 0) return Fail(PathError("close", path, errno));
  return {};
}

Status CreateEmptyExclusive(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  if (::close(fd) != 0) return Fail(PathError("close", path, errno));
  return {};
}

Result<std::string> Getwd() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return Fail(Error("getwd: " + Reason(errno), errno));
    buf.resize(buf.size() * 2);
  }
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Status Pipe(Fd* readEnd, Fd* writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error("pipe: " + Reason(errno), errno));
  readEnd->reset(fds[0]);
  writeEnd->reset(fds[1]);
  return {};
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace sys
