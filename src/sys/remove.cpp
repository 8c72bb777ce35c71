// Recursive removal of the trees kestrune itself made: staging directories
// and images. They hold whatever an archive put there, so the walk never
// follows a link, copes with trees deeper than PATH_MAX and than the
// descriptor limit, and gives the caller's own directories back the
// permission that removing their entries needs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "sys/dirstack.h"
#include "sys/fd.h"
#include "sys/fs.h"

namespace sys {
namespace {

constexpr int readDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// An archive may hold directories without write or search permission for
// their owner (mode 0555, 0000, ...), and tar gives them that mode after it
// has filled them. A directory of the caller's own gets u+rwx back here;
// anything else keeps its mode, and the error that brought us here stands.
// `fd` is either readable or an O_PATH handle, which cannot be changed
// through itself; its /proc link names exactly the directory it holds.
bool grantOwnerAccess(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & S_IRWXU) == S_IRWXU) return false;
  const mode_t mode = (st.st_mode & 07777) | S_IRWXU;
  if (::fchmod(fd, mode) == 0) return true;
  return errno == EBADF && ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode) == 0;
}

// Opens the directory `name` below `parent` for reading, never following a
// link; one of ours that we may not read is given access first.
Fd openDir(int parent, const char* name) {
  Fd fd(::openat(parent, name, readDirFlags));
  if (fd || errno != EACCES) return fd;
  Fd handle(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!handle || !grantOwnerAccess(handle.get())) {
    errno = EACCES;
    return Fd();
  }
  return Fd(::openat(handle.get(), ".", readDirFlags));
}

// unlinkat, retried once when the directory is ours and denied it.
bool unlinkIn(int dir, const char* name, int flags) {
  if (::unlinkat(dir, name, flags) == 0 || errno == ENOENT) return true;
  const int err = errno;
  if (err != EACCES || !grantOwnerAccess(dir)) {
    errno = err;
    return false;
  }
  return ::unlinkat(dir, name, flags) == 0 || errno == ENOENT;
}

// Removes one entry of `dir`. Returns false with errno set when it cannot;
// `*nonEmpty` tells that the entry is a directory that still has entries.
bool removeEntry(int dir, const char* name, bool* nonEmpty) {
  *nonEmpty = false;
  if (unlinkIn(dir, name, 0)) return true;
  const int err = errno;
  if (err != EISDIR && err != EPERM) return false;
  if (unlinkIn(dir, name, AT_REMOVEDIR)) return true;
  if (errno == ENOTEMPTY || errno == EEXIST) {
    *nonEmpty = true;
    return true;
  }
  // EPERM on something that is not a directory: the first answer was the real one.
  if (errno == ENOTDIR) errno = err;
  return false;
}

// Depth first: clear the directory on top, descend into the first
// subdirectory that is not empty, and once a level is empty remove it from
// its parent and go back up.
class treeRemoval {
 public:
  treeRemoval(const std::string& root, Fd top) : levels_(root, std::move(top)) {}

  Status run() {
    for (;;) {
      auto subdir = clearLevel();
      if (!subdir) return Fail(subdir.error());
      if (!subdir->empty()) {
        Fd child = openDir(levels_.Top(), subdir->c_str());
        if (!child) return Fail(PathError("open", levels_.Path(*subdir), errno));
        if (auto entered = levels_.Push(std::move(*subdir), std::move(child)); !entered) return entered;
      } else if (!levels_.AtRoot()) {
        if (auto left = ascend(); !left) return left;
      } else {
        if (::rmdir(levels_.Path().c_str()) == 0 || errno == ENOENT) return {};
        return Fail(PathError("unlinkat", levels_.Path(), errno));
      }
    }
  }

 private:
  // One pass over the directory on top: removes every entry it can and
  // returns the first directory that is not empty, or "" when none is left.
  Result<std::string> clearLevel() {
    const int fd = levels_.Top();
    // The copy shares its offset with earlier passes: start over.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(::dup(fd)), ::closedir);
    if (!dir) return Fail(PathError("open", levels_.Path(), errno));
    ::rewinddir(dir.get());
    while (struct dirent* e = ::readdir(dir.get())) {
      const char* name = e->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      bool nonEmpty = false;
      if (!removeEntry(fd, name, &nonEmpty)) return Fail(PathError("unlinkat", levels_.Path(name), errno));
      if (nonEmpty) return std::string(name);
    }
    return std::string();
  }

  // The directory on top is empty: remove it from its parent.
  Status ascend() {
    const std::string name = levels_.Name();
    if (auto left = levels_.Pop(); !left) return left;
    if (!unlinkIn(levels_.Top(), name.c_str(), AT_REMOVEDIR))
      return Fail(PathError("unlinkat", levels_.Path(name), errno));
    return {};
  }

  DirStack levels_;
};

}  // namespace

Status RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  // The cheap cases first: a missing path, a non-directory, an empty directory.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) {
    const int err = errno;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(PathError("unlinkat", path, err));
  }
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
  if (errno != ENOTEMPTY && errno != EEXIST) return Fail(PathError("unlinkat", path, errno));

  Fd top = openDir(AT_FDCWD, path.c_str());
  if (!top) {
    if (errno == ENOENT) return {};
    return Fail(PathError("open", path, errno));
  }
  return treeRemoval(path, std::move(top)).run();
}

}  // namespace sys
