#include "image/treetar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "image/piecewriter.h"
#include "image/tarheader.h"
#include "sys/dirreader.h"
#include "sys/dirstack.h"
#include "sys/fd.h"
#include "sys/format.h"

namespace image {
namespace {

sys::Error entryError(std::string_view op, const std::string& path, int code) {
  return sys::Error(sys::Format("%s %q: %s", op, path, sys::Reason(code)), code);
}

// One entry of the walk: its directory, its name there, its path below the
// root ("" for the root itself) and what lstat says of it.
struct WalkEntry {
  int dir;
  const char* name;
  const std::string& path;
  const struct stat& st;
};
using Visitor = std::function<sys::Status(const WalkEntry&)>;

bool ours(const struct stat& st) { return st.st_uid == ::geteuid(); }

// `handle` (an O_PATH descriptor) with the owner's permission bits `need`
// added while it is read; returns the mode to put back, when one was changed.
std::optional<mode_t> widen(int handle, const struct stat& st, mode_t need) {
  const mode_t mode = st.st_mode & 07777;
  if (::chmod(("/proc/self/fd/" + std::to_string(handle)).c_str(), mode | need) != 0) return std::nullopt;
  return mode;
}

// Opens the entry `name` of `dir`, which lstat found to be `st`, for
// reading, never through a link; `restore` gets the mode to put back when
// it had to be widened. Fails (ENOENT) when the entry was replaced since.
sys::Fd openEntry(int dir, const char* name, const struct stat& st, int flags, mode_t need,
                  std::optional<mode_t>* restore) {
  auto same = [&](int fd) {
    struct stat now;
    if (::fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) return true;
    errno = ENOENT;
    return false;
  };
  // Root reads and searches whatever the mode says; the owner of a
  // directory it may read but not search could open it and then list
  // nothing in it.
  if ((st.st_mode & need) == need || !ours(st) || ::geteuid() == 0) {
    // Not checked against `st`, unlike the slow way below: an entry
    // replaced since the listing fails as it is read (a directory, or a
    // named pipe, which O_NONBLOCK keeps from holding us up), or gives what
    // its header promised, never more.
    return sys::Fd(::openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  }
  sys::Fd handle(::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!handle || !same(handle.get())) return sys::Fd();
  *restore = widen(handle.get(), st, need);
  if (!*restore) {
    errno = EACCES;
    return sys::Fd();
  }
  return sys::Fd(::open(("/proc/self/fd/" + std::to_string(handle.get())).c_str(), flags | O_NONBLOCK | O_CLOEXEC));
}

// A directory's mode put back when its walk is over, however it ends.
class ModeRestorer {
 public:
  ModeRestorer(int fd, mode_t mode) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), mode_(mode) {}
  ModeRestorer(ModeRestorer&&) = default;
  ModeRestorer& operator=(ModeRestorer&&) = delete;
  ~ModeRestorer() {
    if (fd_) (void)::fchmod(fd_.get(), mode_);
  }

 private:
  sys::Fd fd_;
  mode_t mode_;
};

std::optional<ModeRestorer> restorer(int fd, std::optional<mode_t> mode) {
  std::optional<ModeRestorer> r;
  if (mode) r.emplace(fd, *mode);
  return r;
}

// Visits the entries of a tree in the order of the stream: the entries of
// each directory in byte order of their names, a subdirectory's own entries
// right after it, before its parent's next one. The walk asks each
// directory for its subdirectories as it enters it, so each directory is
// listed and its entries lstat'ed then; the entries up to its first
// subdirectory are visited at once, the next ones as each subdirectory is
// left.
class StreamOrder : public sys::TreeVisitor {
 public:
  StreamOrder(const Visitor& visit, std::optional<ModeRestorer> rootRestore) : visit_(visit) {
    levels_.emplace_back("", std::move(rootRestore));
  }

  sys::Result<std::vector<std::string>> Enter(const sys::DirStack& levels) override {
    Level& l = levels_.back();
    sys::DirReader reader(levels.Top());
    sys::DirEntryRef e;
    while (reader.Next(&e)) l.names.emplace_back(e.name);
    if (auto failed = reader.Failure(levels.Path()))
      return sys::Fail(entryError("read", levels.Path(), failed->Code()));
    std::sort(l.names.begin(), l.names.end());
    l.stats.resize(l.names.size());
    std::vector<std::string> subdirs;
    for (size_t i = 0; i < l.names.size(); ++i) {
      if (::fstatat(levels.Top(), l.names[i].c_str(), &l.stats[i], AT_SYMLINK_NOFOLLOW) != 0)
        return sys::Fail(entryError("lstat", levels.Path(l.names[i]), errno));
      if (S_ISDIR(l.stats[i].st_mode)) subdirs.push_back(l.names[i]);
    }
    if (auto visited = visitToDirectory(levels); !visited) return sys::Fail(visited.error());
    return subdirs;
  }

  // The subdirectory visited last, which is the one the walk goes into.
  sys::Result<sys::Fd> Open(const sys::DirStack& levels, const std::string& name) override {
    const Level& l = levels_.back();
    const struct stat& st = l.stats[l.next - 1];
    std::optional<mode_t> restore;
    sys::Fd fd = openEntry(levels.Top(), name.c_str(), st, O_RDONLY | O_DIRECTORY, S_IRUSR | S_IXUSR, &restore);
    if (!fd) return sys::Fail(entryError("open", levels.Path(name), errno));
    levels_.emplace_back(l.path.empty() ? name : l.path + "/" + name, restorer(fd.get(), restore));
    return fd;
  }

  sys::Status Leave(const sys::DirStack& levels, const std::string&) override {
    levels_.pop_back();
    return visitToDirectory(levels);
  }

 private:
  struct Level {
    Level(std::string p, std::optional<ModeRestorer> r) : path(std::move(p)), restore(std::move(r)) {}
    std::string path;  // below the root
    std::optional<ModeRestorer> restore;
    std::vector<std::string> names;
    std::vector<struct stat> stats;  // of each name, lstat's
    size_t next = 0;                 // the first name not visited yet
  };

  // Visits the deepest level's entries from its next one, up to and
  // including its next directory.
  sys::Status visitToDirectory(const sys::DirStack& levels) {
    Level& l = levels_.back();
    while (l.next < l.names.size()) {
      const size_t i = l.next++;
      const std::string path = l.path.empty() ? l.names[i] : l.path + "/" + l.names[i];
      if (auto v = visit_({levels.Top(), l.names[i].c_str(), path, l.stats[i]}); !v) return v;
      if (S_ISDIR(l.stats[i].st_mode)) break;
    }
    return {};
  }

  const Visitor& visit_;
  std::vector<Level> levels_;
};

// Visits every entry below the directory `rootFd` (`rootfs` names it in
// messages), the root first, each directory before what it holds.
sys::Status walk(int rootFd, const std::string& rootfs, const Visitor& visit) {
  struct stat st;
  if (::fstat(rootFd, &st) != 0) return sys::Fail(sys::PathError("lstat", rootfs, errno));
  const std::string top;
  if (auto v = visit({rootFd, ".", top, st}); !v) return v;
  std::optional<mode_t> restoreRoot;
  sys::Fd root = openEntry(rootFd, ".", st, O_RDONLY | O_DIRECTORY, S_IRUSR | S_IXUSR, &restoreRoot);
  if (!root) return sys::Fail(sys::PathError("open", rootfs, errno));
  StreamOrder order(visit, restorer(root.get(), restoreRoot));
  sys::DirStack levels(rootfs, std::move(root));
  return sys::WalkTree(levels, order);
}

// The member type of an entry; nullopt for what is left out.
std::optional<TarType> memberType(mode_t mode) {
  if (S_ISDIR(mode)) return TarType::Directory;
  if (S_ISREG(mode)) return TarType::Regular;
  if (S_ISLNK(mode)) return TarType::Symlink;
  if (S_ISFIFO(mode)) return TarType::Fifo;
  return std::nullopt;
}

class TarWriter {
 public:
  TarWriter(const std::string& rootfs, const TarSink& out, const TarObserver& observe)
      : rootfs_(rootfs), observe_(observe), stream_(out) {}
  sys::Status entry(const WalkEntry& e);
  // The end of the archive; the digest of the whole stream.
  sys::Result<std::string> close();

 private:
  sys::Status put(std::string_view bytes) { return stream_.Put(bytes); }
  sys::Status content(const WalkEntry& e, TarMember& m);
  std::string host(const std::string& path) const { return path.empty() ? rootfs_ : rootfs_ + "/" + path; }

  const std::string& rootfs_;
  const TarObserver& observe_;
  PieceWriter stream_;
  std::map<std::pair<dev_t, ino_t>, std::string> linked_;  // first name of each shared inode
  std::uint64_t read_ = 0;
  std::chrono::steady_clock::time_point nextReport_{};
};

sys::Status TarWriter::entry(const WalkEntry& e) {
  const std::optional<TarType> type = memberType(e.st.st_mode);
  if (!type) return {};
  // Directories end in "/", the root is "./", as tar itself writes them.
  const std::string name = e.path.empty() ? "./" : *type == TarType::Directory ? e.path + "/" : e.path;
  TarMember m{name, *type, e.st.st_mode & 07777, 0, e.st.st_mtim, {}};
  if (*type == TarType::Regular && e.st.st_nlink > 1) {
    auto [first, isNew] = linked_.try_emplace({e.st.st_dev, e.st.st_ino}, e.path);
    if (!isNew) {
      m.type = TarType::HardLink;
      m.link = first->second;
      return put(memberHeader(m));
    }
  }
  std::string target;
  if (*type == TarType::Symlink) {
    target.resize(static_cast<size_t>(e.st.st_size) + 1);
    ssize_t n = ::readlinkat(e.dir, e.name, target.data(), target.size());
    if (n < 0) return sys::Fail(entryError("readlink", host(e.path), errno));
    if (static_cast<size_t>(n) >= target.size())
      return sys::Fail(sys::Errorf("%q was changed while it was saved", host(e.path)));
    target.resize(static_cast<size_t>(n));
    m.link = target;
  }
  if (*type != TarType::Regular) return put(memberHeader(m));
  return content(e, m);
}

sys::Status TarWriter::content(const WalkEntry& e, TarMember& m) {
  std::optional<mode_t> restore;
  sys::Fd fd = openEntry(e.dir, e.name, e.st, O_RDONLY | O_NOCTTY, S_IRUSR, &restore);
  if (!fd) return sys::Fail(entryError("open", host(e.path), errno));
  // Put back before anything can fail.
  if (restore) (void)::fchmod(fd.get(), *restore);
  m.size = static_cast<std::uint64_t>(e.st.st_size);
  if (auto put1 = put(memberHeader(m)); !put1) return put1;
  for (std::uint64_t left = m.size; left > 0;) {
    // Read straight into the stream's buffer.
    const std::span<char> room = stream_.Room();
    ssize_t n = ::read(fd.get(), room.data(), std::min<std::uint64_t>(left, room.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys::Fail(entryError("read", host(e.path), errno));
    // The header promised the size lstat gave.
    if (n == 0) return sys::Fail(sys::Errorf("%q was changed while it was saved", host(e.path)));
    if (auto filled = stream_.Filled(static_cast<size_t>(n)); !filled) return filled;
    left -= static_cast<std::uint64_t>(n);
    read_ += static_cast<std::uint64_t>(n);
    if (observe_) {
      auto now = std::chrono::steady_clock::now();
      if (now >= nextReport_) {
        observe_(read_);
        nextReport_ = now + ProgressInterval;
      }
    }
  }
  return put(tarPadding(m.size));
}

sys::Result<std::string> TarWriter::close() {
  if (auto end = put(std::string(2 * tarBlock, '\0')); !end) return sys::Fail(end.error());
  return stream_.Close();
}

}  // namespace

sys::Result<std::uint64_t> TreeSize(int rootfsFd, const std::string& rootfs) {
  std::uint64_t size = 0;
  auto walked = walk(rootfsFd, rootfs, [&](const WalkEntry& e) -> sys::Status {
    if (S_ISREG(e.st.st_mode)) size += static_cast<std::uint64_t>(e.st.st_size);
    return {};
  });
  if (!walked) return sys::Fail(walked.error());
  return size;
}

sys::Result<std::string> writeTree(int rootfsFd, const std::string& rootfs, const TarSink& out,
                                   const TarObserver& observe) {
  TarWriter w(rootfs, out, observe);
  if (auto walked = walk(rootfsFd, rootfs, [&](const WalkEntry& e) { return w.entry(e); }); !walked)
    return sys::Fail(walked.error());
  return w.close();
}

}  // namespace image
