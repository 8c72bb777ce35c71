#include "image/pool.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "sys/dirreader.h"
#include "sys/format.h"
#include "sys/text.h"

namespace image {
namespace {

constexpr std::string_view filesDir = "files";
// Made by us inside the user's own area, which nobody else may write.
constexpr mode_t poolDirMode = 0755;

int hexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

std::string procPath(int fd) { return sys::Format("/proc/self/fd/%d", fd); }

// Errors of link(2) that say the file system does not link, or not here.
bool cannotLink(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EXDEV; }

}  // namespace

std::string objectName(const FileKey& key) {
  std::string name = key.hash;
  name.push_back('.');
  char mode[8];
  (void)std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(key.mode & 07777));
  name += mode;
  name.push_back('.');
  if (key.mtime.tv_nsec == UTIME_OMIT) {
    name.push_back('-');
  } else {
    name += std::to_string(key.mtime.tv_sec);
    name.push_back('.');
    std::string nsec = std::to_string(key.mtime.tv_nsec);
    name.append(9 - std::min<size_t>(9, nsec.size()), '0').append(nsec);
  }
  return name;
}

sys::Result<int> Pool::bucket(std::string_view hash, bool make) {
  std::lock_guard lock(mu_);
  const int index = hexValue(hash[0]) * 16 + hexValue(hash[1]);
  sys::Fd& held = buckets_[static_cast<size_t>(index)];
  if (held) return held.get();
  const std::string name = std::string(filesDir) + "/" + std::string(hash.substr(0, 2));
  for (int attempt = 0; attempt < 2; ++attempt) {
    held.reset(::openat(area_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (held) return held.get();
    if (errno != ENOENT) return sys::Fail(sys::PathError("open", name, errno));
    if (!make) return -1;
    if (::mkdirat(area_, std::string(filesDir).c_str(), poolDirMode) != 0 && errno != EEXIST)
      return sys::Fail(sys::PathError("mkdir", std::string(filesDir), errno));
    if (::mkdirat(area_, name.c_str(), poolDirMode) != 0 && errno != EEXIST)
      return sys::Fail(sys::PathError("mkdir", name, errno));
  }
  return sys::Fail(sys::PathError("open", name, errno));
}

Pool::Linked Pool::link(int fd, const FileKey& key) {
  if (!linking_) return Linked::Copy;
  auto b = bucket(key.hash, true);
  if (!b) return Linked::Copy;
  const std::string object = objectName(key);
  // By the descriptor itself where the kernel lets us (it wants
  // CAP_DAC_READ_SEARCH), else through its /proc link: either way the very
  // inode, whatever stands at its name now.
  int rc = -1;
  if (byDescriptor_) {
    rc = ::linkat(fd, "", *b, object.c_str(), AT_EMPTY_PATH);
    if (rc != 0 && (errno == ENOENT || errno == EPERM || errno == EINVAL)) byDescriptor_ = false;
  }
  if (!byDescriptor_) rc = ::linkat(AT_FDCWD, procPath(fd).c_str(), *b, object.c_str(), AT_SYMLINK_FOLLOW);
  if (rc == 0) return Linked::New;
  const int err = errno;
  if (err != EEXIST) {
    // Sharing is a saving, never a cause of failure: whatever keeps the file
    // from its pool name (a full disk among them) leaves it a copy.
    if (cannotLink(err) || err == ENOENT || err == EACCES) linking_ = false;
    return Linked::Copy;
  }
  // An object that is not a regular file of ours is left alone, and so is
  // the copy.
  struct stat st;
  if (::fstatat(*b, object.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return Linked::Copy;
  return Linked::Exists;
}

bool Pool::giveWay(int fd, const FileKey& key, int dir, const std::string& name) {
  auto b = bucket(key.hash, false);
  if (!b || *b < 0) return false;
  const std::string object = objectName(key);
  // A copy that a hard link of the layer shares, or that no longer stands
  // at its name, stays: the layer's links stay links.
  struct stat own, named;
  if (::fstat(fd, &own) != 0 || ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || own.st_nlink != 1 ||
      named.st_ino != own.st_ino || named.st_dev != own.st_dev)
    return true;
  for (;;) {
    const std::string temp = sys::Format(".kestrune-pool~%d~%d", static_cast<int>(::getpid()), tmpCounter_++);
    if (::linkat(*b, object.c_str(), dir, temp.c_str(), 0) != 0) {
      if (errno == EEXIST) continue;
      // At its link limit: this copy stays, the content is pooled all the same.
      if (errno == EMLINK) return true;
      if (cannotLink(errno)) linking_ = false;
      return false;
    }
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
      (void)::unlinkat(dir, temp.c_str(), 0);
      return true;
    }
    return true;
  }
}

sys::Result<bool> Pool::adopt(int fd, const FileKey& key, int dir, const std::string& name) {
  switch (link(fd, key)) {
    case Linked::New: return true;
    case Linked::Exists: return giveWay(fd, key, dir, name);
    case Linked::Copy: break;
  }
  return false;
}

bool Pool::linkInto(const FileKey& key, int dir, const std::string& name, int* why) {
  *why = ENOENT;
  if (!linking_) {
    *why = EPERM;
    return false;
  }
  auto b = bucket(key.hash, false);
  if (!b || *b < 0) return false;
  if (::linkat(*b, objectName(key).c_str(), dir, name.c_str(), 0) == 0) return true;
  *why = errno;
  if (cannotLink(errno)) linking_ = false;
  return false;
}

sys::Result<sys::Fd> Pool::openContent(const std::string& hash) {
  auto b = bucket(hash, false);
  if (!b) return sys::Fail(b.error());
  if (*b < 0) return sys::Fd();
  auto& listing = listed_[*b];
  if (listing.empty()) {
    sys::DirReader reader(*b);
    sys::DirEntryRef e;
    while (reader.Next(&e))
      if (e.type == DT_REG && e.name.size() > 65 && e.name[64] == '.')
        listing.try_emplace(std::string(e.name.substr(0, 64)), std::string(e.name));
  }
  auto it = listing.find(hash);
  if (it == listing.end()) return sys::Fd();
  sys::Fd fd = openOwnForReading(*b, it->second);
  if (!fd) return sys::Fail(sys::PathError("open", std::string(filesDir) + "/" + it->second, errno));
  return fd;
}

sys::Fd openOwnForReading(int dir, const std::string& name) {
  sys::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd || errno != EACCES) return fd;
  sys::Fd handle(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!handle || ::fstat(handle.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    errno = EACCES;
    return sys::Fd();
  }
  const std::string proc = procPath(handle.get());
  if (::chmod(proc.c_str(), (st.st_mode & 07777) | S_IRUSR) != 0) return sys::Fd();
  fd.reset(::open(proc.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  const int err = errno;
  (void)::chmod(proc.c_str(), st.st_mode & 07777);
  errno = err;
  return fd;
}

}  // namespace image
