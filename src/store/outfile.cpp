#include "store/outfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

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

namespace {

// Why `save -o` will not write to what `st` says `path` is, or nullptr.
const char* refusedKind(const struct stat& st) {
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return "neither a file nor a stream";
  return nullptr;
}

// The name of the regular file that the link `path` leads to. The kernel
// follows the link, as for any program that writes through it, so that a
// link it refuses to follow (fs.protected_symlinks: another user's, in a
// directory anyone may write, such as /tmp) is refused here too.
sys::Result<std::string> linkedFile(const std::string& path) {
  sys::Fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return sys::Fail(sys::PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sys::Fail(sys::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink == 0)
    return sys::Fail(sys::Errorf("cannot save to %s: it no longer leads to a file with a name", path));
  // The name the kernel gives the very file it reached.
  std::string name(PATH_MAX, '\0');
  const ssize_t n = ::readlink(procPath(fd.get()).c_str(), name.data(), name.size());
  if (n < 0) return sys::Fail(sys::PathError("readlink", path, errno));
  name.resize(static_cast<size_t>(n));
  return name;
}

sys::Error refusal(const std::string& shown, std::string_view why) {
  return sys::Errorf(
      "cannot save to %s: it is %s (-o takes a file, a named pipe, a character device or - for standard output)", shown,
      why);
}

// The stream `fd`, opened for `shown`, once it is known to be one that
// takes an archive. Standard output may be a file, written where it stands;
// a path must still be what it was when it was looked at.
sys::Result<sys::Fd> checkedStream(sys::Fd fd, const std::string& shown, bool named) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sys::Fail(sys::PathError("stat", shown, errno));
  if (named && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return sys::Fail(refusal(shown, "no longer a stream"));
  if (const char* why = refusedKind(st)) return sys::Fail(refusal(shown, why));
  // Archive bytes are no text for the user's terminal.
  if (::isatty(fd.get()))
    return sys::Fail(sys::Errorf("cannot save to %s: it is a terminal (redirect it, or name a file with -o)", shown));
  return fd;
}

}  // namespace

sys::Result<OutFile> OutFile::Open(const std::string& file, const std::string& scratchDir) {
  sys::Fd stream;
  std::string shown;
  if (file == StandardOutput) {
    shown = "standard output";
    stream = sys::Fd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
    if (!stream) return sys::Fail(sys::PathError("open", shown, errno));
  } else {
    auto abs = sys::Abs(file);
    if (!abs) return sys::Fail(abs.error());
    struct stat st;
    // Nothing there (or nothing we may look at): a new file, whose
    // creation says why when it fails.
    if (::stat(abs->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return Create(*abs);
    if (S_ISREG(st.st_mode)) {
      struct stat link;
      if (::lstat(abs->c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return Create(*abs);
      // Through a link (/dev/stdout to a file among them): the file the
      // link leads to is replaced, never the link.
      auto target = linkedFile(*abs);
      if (!target) return sys::Fail(target.error());
      return Create(*target);
    }
    if (const char* why = refusedKind(st)) return sys::Fail(refusal(*abs, why));
    shown = *abs;
    // A named pipe waits here for its reader, as for any writer.
    stream = sys::Fd(::open(abs->c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (!stream) return sys::Fail(sys::PathError("open", *abs, errno));
  }
  auto checked = checkedStream(std::move(stream), shown, file != StandardOutput);
  if (!checked) return sys::Fail(checked.error());
  auto scratch = Create(sys::Join({scratchDir, ".save-stream"}));
  if (!scratch) return sys::Fail(scratch.error());
  scratch->stream_ = std::move(*checked);
  scratch->shown_ = std::move(shown);
  return scratch;
}

OutFile::~OutFile() {
  if (!temp_.empty()) (void)::unlink(temp_.c_str());
}

sys::Status OutFile::copyToStream() {
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return sys::Fail(sys::PathError("lseek", path_, errno));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys::Fail(sys::PathError("read", path_, errno));
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(stream_.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return sys::Fail(sys::PathError("write", shown_, errno));
      done += w;
    }
  }
  if (::close(stream_.release()) != 0) return sys::Fail(sys::PathError("close", shown_, errno));
  fd_.reset();
  return {};
}

sys::Status OutFile::Commit() {
  if (stream_) return copyToStream();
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
