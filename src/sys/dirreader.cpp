/*
 * Hands out a directory's entries one at a time from a buffer that getdents64 fills with packed
 * records. Next walks the records between at_ and end_ and refills the buffer when the two meet.
 * The first errno is kept in err_: it makes later calls of Next return false at once, and Failure
 * builds its message from it.
 */
#include "sys/dirreader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sys {
namespace {

// getdents64's record; glibc declares the call but not the record.
struct LinuxDirent64 {
  ino64_t ino;
  off64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

constexpr size_t bufferSize = size_t{32} << 10;

}  // namespace

DirReader::DirReader(int dir) : dir_(dir), buf_(bufferSize) {
  if (::lseek(dir_, 0, SEEK_SET) < 0) err_ = errno;
}

bool DirReader::Next(DirEntryRef* entry) {
  if (err_) return false;
  for (;;) {
    if (at_ == end_) {
      const ssize_t n = ::getdents64(dir_, buf_.data(), buf_.size());
      if (n <= 0) {
        err_ = n < 0 ? errno : 0;
        return false;
      }
      at_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const auto* e = reinterpret_cast<const LinuxDirent64*>(buf_.data() + at_);
    // Records differ in length, so reclen leads to the next one. Stepping on before the checks
    // lets each continue below pass over an entry.
    at_ += e->reclen;
    if (std::strcmp(e->name, ".") == 0 || std::strcmp(e->name, "..") == 0) continue;
    unsigned char type = e->type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dir_, e->name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        err_ = errno;
        failedName_ = e->name;
        return false;
      }
      type = IFTODT(st.st_mode);
    }
    *entry = DirEntryRef{e->name, type, static_cast<ino_t>(e->ino)};
    return true;
  }
}

std::optional<Error> DirReader::Failure(std::string_view path) const {
  if (!err_) return std::nullopt;
  if (!failedName_.empty()) return PathError("lstat", std::string(path) + "/" + failedName_, err_);
  return PathError("readdirent", std::string(path), err_);
}

}  // namespace sys
