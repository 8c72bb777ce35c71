// Recursive removal of the trees kestrune itself made: staging directories
// and images. They hold whatever an archive put there, so the walk never
// follows a link, copes with trees deeper than PATH_MAX and than the
// descriptor limit, and gives the caller's own directories back the
// permission that removing their entries needs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/dirreader.h"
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

// Depth first: in each directory every entry that can go goes, and the
// subdirectories that still hold entries are gone into; once one is empty
// it is removed from its parent.
class TreeRemoval : public TreeVisitor {
 public:
  Result<std::vector<std::string>> Enter(const DirStack& levels) override {
    const int fd = levels.Top();
    std::vector<std::string> full;
    DirReader reader(fd);
    DirEntryRef e;
    while (reader.Next(&e)) {
      // The name is the record's, which ends in a NUL.
      const char* name = e.name.data();
      bool nonEmpty = false;
      if (!removeEntry(fd, name, &nonEmpty)) return Fail(PathError("unlinkat", levels.Path(name), errno));
      if (nonEmpty) full.emplace_back(name);
    }
    if (auto failed = reader.Failure(levels.Path())) return Fail(*failed);
    return full;
  }

  Result<Fd> Open(const DirStack& levels, const std::string& name) override {
    Fd child = openDir(levels.Top(), name.c_str());
    if (!child) return Fail(PathError("open", levels.Path(name), errno));
    return child;
  }

  Status Leave(const DirStack& levels, const std::string& name) override {
    if (!unlinkIn(levels.Top(), name.c_str(), AT_REMOVEDIR))
      return Fail(PathError("unlinkat", levels.Path(name), errno));
    return {};
  }
};

}  // namespace

Status RemoveAllAt(int dir, const std::string& name, const std::string& shown) {
  if (name.empty()) return {};
  // The cheap cases first: a missing entry, a non-directory, an empty directory.
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) {
    const int err = errno;
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
      return Fail(PathError("unlinkat", shown, err));
  }
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  if (errno != ENOTEMPTY && errno != EEXIST) return Fail(PathError("unlinkat", shown, errno));

  Fd top = openDir(dir, name.c_str());
  if (!top) {
    if (errno == ENOENT) return {};
    return Fail(PathError("open", shown, errno));
  }
  DirStack levels(shown, std::move(top));
  TreeRemoval removal;
  if (auto walked = WalkTree(levels, removal); !walked) return walked;
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  return Fail(PathError("unlinkat", shown, errno));
}

Status RemoveAll(const std::string& path) { return RemoveAllAt(AT_FDCWD, path, path); }

}  // namespace sys
