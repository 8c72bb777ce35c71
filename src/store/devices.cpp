#include "store/devices.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "sys/dirstack.h"
#include "sys/fd.h"
#include "sys/format.h"

namespace store {
namespace {

constexpr int readDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// getdents64's record; glibc declares the call but not the record.
struct linuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// The walk runs on every root import, so it asks the file system for no more
// than the directory listings: their entry types tell devices and
// directories apart; only a file system that does not report types costs a
// status query per entry.
class deviceRemoval {
 public:
  explicit deviceRemoval(const std::string& root) : root_(root) {}

  sys::Status run() {
    sys::Fd top(::open(root_.c_str(), readDirFlags));
    if (!top) return sys::Fail(sys::PathError("open", root_, errno));
    sys::DirStack levels(root_, std::move(top));
    // The subdirectories of each level that are still to be visited.
    std::vector<std::vector<std::string>> pending;
    for (;;) {
      auto subdirs = clearLevel(levels);
      if (!subdirs) return sys::Fail(subdirs.error());
      pending.push_back(std::move(*subdirs));
      while (pending.back().empty()) {
        pending.pop_back();
        if (pending.empty()) return {};
        if (auto left = levels.Pop(); !left) return left;
      }
      std::string name = std::move(pending.back().back());
      pending.back().pop_back();
      sys::Fd fd(::openat(levels.Top(), name.c_str(), readDirFlags));
      if (!fd) return sys::Fail(sys::PathError("open", levels.Path(name), errno));
      if (auto entered = levels.Push(std::move(name), std::move(fd)); !entered) return entered;
    }
  }

 private:
  // Removes the device nodes of the deepest level and returns its
  // subdirectories.
  sys::Result<std::vector<std::string>> clearLevel(const sys::DirStack& levels) {
    const int fd = levels.Top();
    std::vector<std::string> subdirs;
    for (;;) {
      const ssize_t n = ::getdents64(fd, buf_.data(), buf_.size());
      if (n < 0) return sys::Fail(sys::PathError("readdirent", levels.Path(), errno));
      if (n == 0) return subdirs;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const linuxDirent64*>(buf_.data() + at);
        at += e->d_reclen;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
          struct stat st;
          if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return sys::Fail(sys::PathError("lstat", levels.Path(e->d_name), errno));
          type = IFTODT(st.st_mode);
        }
        if (type == DT_DIR) {
          subdirs.emplace_back(e->d_name);
        } else if ((type == DT_CHR || type == DT_BLK) && ::unlinkat(fd, e->d_name, 0) != 0) {
          return sys::Fail(sys::PathError("unlinkat", levels.Path(e->d_name), errno));
        }
      }
    }
  }

  const std::string& root_;
  std::vector<char> buf_ = std::vector<char>(size_t{64} << 10);
};

}  // namespace

sys::Status removeDeviceNodes(const std::string& root) { return deviceRemoval(root).run(); }

}  // namespace store
