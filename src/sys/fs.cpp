/*
 * Wraps file-system calls so that a failure becomes an Error carrying the path and, where a call
 * failed, its errno. The variants by path and by directory descriptor mostly share one helper
 * each: renameWith for renames, readAll for contents, writeAll for output, while ReadDir goes
 * through ReadDirAt. Descriptors are held in Fd, so an early return closes them.
 */
#include "sys/fs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sys/dirreader.h"
#include "sys/fd.h"
#include "sys/path.h"
#include "sys/quote.h"

namespace sys {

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

// Works upwards until it meets a directory that exists, then creates on the way back. For "/a/b/c"
// with only "/a" present, the calls go to "/a/b/c", "/a/b" and "/a", and mkdir then runs for
// "/a/b" and "/a/b/c".
Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Create the parent first; trailing separators belong to this element.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // Searching from end - 1 skips the trailing separators: for "a/b//", end is 3 and the slash
  // found is at 1, so the parent is "a".
  size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parentEnd = slash;
    while (parentEnd > 0 && path[parentEnd - 1] == '/') --parentEnd;
    if (parentEnd > 0) {
      if (auto s = MkdirAll(path.substr(0, parentEnd), mode); !s) return s;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the lstat below may overwrite errno, and the message must tell why mkdir
    // failed.
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, err));
  }
  return {};
}

namespace {

// Renames `from` to `to`, both relative to `dir`; `shown` names `dir` in
// messages ("" for the working directory).
Status renameWith(int dir, const std::string& from, const std::string& to, unsigned flags, const std::string& shown) {
  // The flags make the kernel check and rename in one step, so no other process can slip in an
  // entry between a test and the rename.
  if (::syscall(SYS_renameat2, dir, from.c_str(), dir, to.c_str(), flags) != 0) {
    int err = errno;
    auto named = [&](const std::string& entry) { return QuoteIfNeeded(shown.empty() ? entry : Join({shown, entry})); };
    return Fail(Error("rename " + named(from) + " " + named(to) + ": " + Reason(err), err));
  }
  return {};
}

}  // namespace

Status RenameNoReplace(const std::string& from, const std::string& to) {
  return renameWith(AT_FDCWD, from, to, RENAME_NOREPLACE, "");
}

Status RenameExchange(const std::string& a, const std::string& b) {
  return renameWith(AT_FDCWD, a, b, RENAME_EXCHANGE, "");
}

Status RenameNoReplaceAt(int dir, const std::string& from, const std::string& to, const std::string& shown) {
  return renameWith(dir, from, to, RENAME_NOREPLACE, shown);
}

Status RenameExchangeAt(int dir, const std::string& a, const std::string& b, const std::string& shown) {
  return renameWith(dir, a, b, RENAME_EXCHANGE, shown);
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) { return ReadDirAt(AT_FDCWD, path, path); }

Result<std::vector<DirEntry>> ReadDirAt(int dir, const std::string& name, const std::string& path) {
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", path, errno));
  std::vector<DirEntry> out;
  // The reader does not own the descriptor, so fd has to stay open until the loop is over.
  DirReader reader(fd.get());
  DirEntryRef e;
  while (reader.Next(&e)) out.push_back({std::string(e.name), e.type});
  // Next returns false at the end and on failure alike; without this question a partly read
  // directory would pass for a whole one.
  if (auto failed = reader.Failure(path)) return Fail(*failed);
  return out;
}

namespace {

// Reads `fd` to its end, as ReadFile does; `path` names it in messages.
Result<std::string> readAll(int fd, const std::string& path, std::size_t limit) {
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) return data;
    // Checked before appending, so data never grows past limit. A file of exactly limit bytes is
    // accepted; one more byte fails.
    if (data.size() + static_cast<size_t>(n) > limit)
      return Fail(Error(QuoteIfNeeded(path) + " is larger than " + std::to_string(limit) + " bytes"));
    data.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", path, errno));
  return readAll(fd.get(), path, limit);
}

Result<std::string> ReadRegularFileAt(int dir, const std::string& name, const std::string& path, std::size_t limit) {
  // Looked at before it is opened for reading: opening a device node or a
  // named pipe can have effects of its own, or wait.
  Fd handle(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, which is how the S_ISLNK test
  // below gets to see one.
  if (!handle) return Fail(PathError("open", path, errno));
  struct stat st;
  if (::fstat(handle.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (S_ISLNK(st.st_mode)) return Fail(Error(QuoteIfNeeded(path) + " is a symbolic link, not a regular file", ELOOP));
  if (!S_ISREG(st.st_mode)) return Fail(Error(QuoteIfNeeded(path) + " is not a regular file", EINVAL));
  // The very file looked at, whatever its name leads to by now.
  Fd fd(::open(("/proc/self/fd/" + std::to_string(handle.get())).c_str(), O_RDONLY | O_CLOEXEC));
  // The path runs through handle's number in /proc, so handle must still be open here.
  if (!fd) return Fail(PathError("open", path, errno));
  return readAll(fd.get(), path, limit);
}

namespace {

// Takes the descriptor over, so it is closed on a failed write too.
Status writeAll(Fd fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts. Releasing first
  // keeps the destructor from closing the same number again.
  if (::close(fd.release()) != 0) return Fail(PathError("close", path, errno));
  return {};
}

}  // namespace

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  // The mode, less the umask, applies only to a file created here; an existing one is emptied and
  // keeps its permissions.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return Fail(PathError("open", path, errno));
  return writeAll(std::move(fd), path, data);
}

Status WriteFileAt(int dir, const std::string& name, const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return Fail(PathError("open", path, errno));
  return writeAll(std::move(fd), path, data);
}

Result<std::string> Getwd() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return Fail(Error("getwd: " + Reason(errno), errno));
    // ERANGE means the buffer was too small: a path of 300 characters fails at 256 bytes and fits
    // at 512.
    buf.resize(buf.size() * 2);
  }
}

}  // namespace sys
