// A root filesystem that tar unpacked, kept for the next load of the same
// archive: a listing of its tree, and the tree built again from the listing
// and an image that holds it, its files hard-linked.
//
// The listing has one line per entry, in the order of a depth-first walk:
//
//   R MODE SECONDS NANOSECONDS                the root directory
//   f INODE LEN:NAME                          a regular file
//   KIND MODE SECONDS NANOSECONDS LEN:NAME[ LEN:TARGET]
//   > LEN:NAME                                into that directory
//   <                                         back out of it
//
// KIND is d, l or p (directory, symbolic link, named pipe); names are the
// entries' own, byte for byte. A regular file is the inode its directory
// names, as the directory listing tells it, so that the walk costs no call
// for each file; its mode and time are the inode's own, which every image
// that links it shares. A file of the source must be that very inode, and
// the caller's: otherwise the clone fails and the archive is unpacked anew.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <vector>

#include "image/clone.h"
#include "sys/dirreader.h"
#include "sys/dirstack.h"
#include "sys/fd.h"
#include "sys/format.h"

namespace image {
namespace {

// Deeper than this, a tree is unpacked by tar every time.
constexpr size_t maxCloneDepth = 200;

void number(std::string& out, long long v) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  (void)ec;
  out.append(digits, end);
}

void field(std::string& out, std::string_view bytes) {
  number(out, static_cast<long long>(bytes.size()));
  out.push_back(':');
  out.append(bytes);
}

void attrs(std::string& out, const struct stat& st) {
  number(out, st.st_mode & 07777);
  out.push_back(' ');
  number(out, st.st_mtim.tv_sec);
  out.push_back(' ');
  number(out, st.st_mtim.tv_nsec);
}

class Lister : public sys::TreeVisitor {
 public:
  explicit Lister(std::string* out) : out_(*out) {}

  sys::Result<std::vector<std::string>> Enter(const sys::DirStack& levels) override {
    if (!levels.AtRoot()) {
      out_ += "> ";
      field(out_, levels.Name());
      out_.push_back('\n');
    }
    std::vector<std::string> subdirs;
    sys::DirReader reader(levels.Top());
    sys::DirEntryRef e;
    while (reader.Next(&e)) {
      const std::string_view name = e.name;
      if (e.type == DT_REG) {
        out_ += "f ";
        number(out_, static_cast<long long>(e.ino));
        out_.push_back(' ');
        field(out_, name);
        out_.push_back('\n');
        continue;
      }
      struct stat st;
      if (::fstatat(levels.Top(), name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return sys::Fail(sys::PathError("lstat", levels.Path(name), errno));
      char kind = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : S_ISFIFO(st.st_mode) ? 'p' : 0;
      if (kind == 0) return sys::Fail(sys::Errorf("%q is of a kind that is not kept", levels.Path(name)));
      out_.push_back(kind);
      out_.push_back(' ');
      attrs(out_, st);
      out_.push_back(' ');
      field(out_, name);
      if (kind == 'l') {
        std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
        ssize_t n = ::readlinkat(levels.Top(), name.data(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size())
          return sys::Fail(sys::PathError("readlink", levels.Path(name), n < 0 ? errno : EIO));
        target.resize(static_cast<size_t>(n));
        out_.push_back(' ');
        field(out_, target);
      }
      out_.push_back('\n');
      if (kind == 'd') subdirs.emplace_back(name);
    }
    if (auto failed = reader.Failure(levels.Path())) return sys::Fail(*failed);
    return subdirs;
  }

  sys::Status Leave(const sys::DirStack&, const std::string&) override {
    out_ += "<\n";
    return {};
  }

 private:
  std::string& out_;
};

// A listing, taken apart line by line: a name's length says where it ends,
// as it may hold a line feed.
class Line {
 public:
  explicit Line(std::string_view text) : rest_(text) {}
  bool done() const { return rest_.empty(); }
  // The kind that begins the next line.
  char kind() {
    if (rest_.empty()) return 0;
    char k = rest_[0];
    rest_.remove_prefix(1);
    return k;
  }
  // The end of the line.
  bool end() {
    skip();
    if (rest_.empty() || rest_[0] != '\n') return false;
    rest_.remove_prefix(1);
    return true;
  }
  bool number(long long* v) {
    skip();
    auto [end, ec] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), *v);
    if (ec != std::errc()) return false;
    rest_.remove_prefix(static_cast<size_t>(end - rest_.data()));
    return true;
  }
  bool bytes(std::string* out) {
    long long n;
    if (!number(&n) || rest_.empty() || rest_[0] != ':' || n < 0 || static_cast<size_t>(n) + 1 > rest_.size())
      return false;
    *out = std::string(rest_.substr(1, static_cast<size_t>(n)));
    rest_.remove_prefix(static_cast<size_t>(n) + 1);
    return true;
  }

 private:
  void skip() {
    while (!rest_.empty() && rest_[0] == ' ') rest_.remove_prefix(1);
  }
  std::string_view rest_;
};

struct Attrs {
  mode_t mode;
  timespec mtime;
};

sys::Status setAttrs(int fd, const Attrs& a, const std::string& shown) {
  const timespec times[2] = {{0, UTIME_OMIT}, a.mtime};
  if (::futimens(fd, times) != 0) return sys::Fail(sys::PathError("utimes", shown, errno));
  if (::fchmod(fd, a.mode) != 0) return sys::Fail(sys::PathError("chmod", shown, errno));
  return {};
}

sys::Error stale(const std::string& name) { return sys::Errorf("%q is no longer what the archive made", name); }

// A copy of the file `name` of `src` as `name` of `dst`, where it cannot be linked.
sys::Status copyFile(int src, int dst, const std::string& name, const Attrs& a) {
  sys::Fd in(::openat(src, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return sys::Fail(sys::PathError("open", name, errno));
  sys::Fd out(::openat(dst, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, a.mode));
  if (!out) return sys::Fail(sys::PathError("open", name, errno));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys::Fail(sys::PathError("read", name, errno));
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return sys::Fail(sys::PathError("write", name, errno));
      done += w;
    }
  }
  const timespec times[2] = {{0, UTIME_OMIT}, a.mtime};
  if (::futimens(out.get(), times) != 0) return sys::Fail(sys::PathError("utimes", name, errno));
  return {};
}

}  // namespace

sys::Result<std::string> listTree(int rootfsFd, const std::string& rootfs) {
  sys::Fd top(::openat(rootfsFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return sys::Fail(sys::PathError("open", rootfs, errno));
  struct stat st;
  if (::fstat(top.get(), &st) != 0) return sys::Fail(sys::PathError("stat", rootfs, errno));
  std::string out = "R ";
  attrs(out, st);
  out.push_back('\n');
  Lister lister(&out);
  sys::DirStack levels(rootfs, std::move(top));
  if (auto walked = sys::WalkTree(levels, lister); !walked) return sys::Fail(walked.error());
  return out;
}

sys::Status cloneTree(const std::string& listing, int sourceFd, const std::string& source, int rootfsFd,
                      const std::string& rootfs) {
  struct Level {
    sys::Fd src, dst;
    Attrs attrs;
    std::map<std::string, Attrs> dirs;  // the directories made here, for when they are entered
  };
  std::vector<Level> levels;
  {
    Level root;
    root.src.reset(::openat(sourceFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    root.dst.reset(::openat(rootfsFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.src || !root.dst) return sys::Fail(sys::PathError("open", root.src ? rootfs : source, errno));
    levels.push_back(std::move(root));
  }
  const uid_t me = ::geteuid();
  bool linking = true;
  const sys::Error damaged("the kept listing is damaged");
  Line line(listing);
  while (!line.done()) {
    const char kind = line.kind();
    Level& here = levels.back();
    long long mode = 0, sec = 0, nsec = 0, ino = 0;
    std::string name, target;
    if (kind == '<') {
      if (levels.size() == 1 || !line.end()) return sys::Fail(damaged);
      if (auto set = setAttrs(here.dst.get(), here.attrs, rootfs); !set) return set;
      levels.pop_back();
      continue;
    }
    if (kind == '>') {
      if (!line.bytes(&name) || !line.end()) return sys::Fail(damaged);
      auto made = here.dirs.find(name);
      if (made == here.dirs.end() || levels.size() > maxCloneDepth) return sys::Fail(stale(name));
      Level next;
      next.src.reset(::openat(here.src.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      next.dst.reset(::openat(here.dst.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.src || !next.dst) return sys::Fail(stale(name));
      next.attrs = made->second;
      levels.push_back(std::move(next));
      continue;
    }
    if (kind == 'f') {
      if (!line.number(&ino) || !line.bytes(&name) || !line.end()) return sys::Fail(damaged);
      const int src = here.src.get(), dst = here.dst.get();
      struct stat st;
      if (::fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
          st.st_ino != static_cast<ino_t>(ino) || st.st_uid != me)
        return sys::Fail(stale(name));
      if (linking && ::linkat(src, name.c_str(), dst, name.c_str(), 0) == 0) continue;
      if (linking && errno != EMLINK && errno != EPERM && errno != EOPNOTSUPP && errno != EXDEV)
        return sys::Fail(sys::PathError("link", name, errno));
      if (linking && errno != EMLINK) linking = false;
      if (auto copied = copyFile(src, dst, name, Attrs{st.st_mode & 07777, st.st_mtim}); !copied) return copied;
      continue;
    }
    if (!line.number(&mode) || !line.number(&sec) || !line.number(&nsec)) return sys::Fail(damaged);
    const Attrs a{static_cast<mode_t>(mode), {sec, nsec}};
    if (kind == 'R') {
      if (!line.end()) return sys::Fail(damaged);
      levels.front().attrs = a;
      continue;
    }
    if (!line.bytes(&name) || (kind == 'l' && !line.bytes(&target)) || !line.end()) return sys::Fail(damaged);
    const int dst = here.dst.get();
    switch (kind) {
      case 'd':
        if (::mkdirat(dst, name.c_str(), 0700) != 0) return sys::Fail(sys::PathError("mkdir", name, errno));
        here.dirs[name] = a;
        break;
      case 'l': {
        if (::symlinkat(target.c_str(), dst, name.c_str()) != 0)
          return sys::Fail(sys::PathError("symlink", name, errno));
        const timespec times[2] = {{0, UTIME_OMIT}, a.mtime};
        if (::utimensat(dst, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
          return sys::Fail(sys::PathError("utimes", name, errno));
        break;
      }
      case 'p': {
        if (::mknodat(dst, name.c_str(), S_IFIFO | 0600, 0) != 0)
          return sys::Fail(sys::PathError("mkfifo", name, errno));
        const timespec times[2] = {{0, UTIME_OMIT}, a.mtime};
        if (::fchmodat(dst, name.c_str(), a.mode, 0) != 0 ||
            ::utimensat(dst, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
          return sys::Fail(sys::PathError("chmod", name, errno));
        break;
      }
      default: return sys::Fail(damaged);
    }
  }
  if (levels.size() != 1) return sys::Fail("the kept listing is cut short");
  return setAttrs(levels.front().dst.get(), levels.front().attrs, rootfs);
}

}  // namespace image
