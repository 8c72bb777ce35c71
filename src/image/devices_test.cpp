#include "image/devices.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "sys/fd.h"
#include "sys/fs.h"
#include "sys/tempdir_test.h"

namespace image {
namespace {

class DeviceNodes : public ::testing::Test {
 protected:
  // The kind and mode of `path` as `ls -l` shows the kind, or "gone".
  static std::string kindOf(const std::string& path) {
    auto st = sys::Lstat(path);
    if (!st) return "gone";
    const char kind = S_ISDIR(st->st_mode)    ? 'd'
                      : S_ISLNK(st->st_mode)  ? 'l'
                      : S_ISFIFO(st->st_mode) ? 'p'
                      : S_ISCHR(st->st_mode)  ? 'c'
                      : S_ISBLK(st->st_mode)  ? 'b'
                                              : '-';
    char text[16];
    std::snprintf(text, sizeof text, "%c%04o", kind, st->st_mode & 07777);
    return text;
  }

  sys::TempDir dir_;
};

// Device nodes at the top, nested and at the bottom of a tree deeper than a
// path can name go; everything else stays as it is, modes included, and a
// link to a device outside is a link, not followed.
TEST_F(DeviceNodes, GoEverythingElseStays) {
  const bool root = ::geteuid() == 0;  // only root makes device nodes
  const std::string top = dir_ / "rootfs";
  ASSERT_TRUE(sys::MkdirAll(top + "/usr/lib"));
  ASSERT_TRUE(sys::WriteFile(top + "/euid", "#!/bin/sh\n"));
  ASSERT_EQ(::chmod((top + "/euid").c_str(), 04755), 0);
  ASSERT_EQ(::chmod((top + "/usr").c_str(), 01777), 0);
  ASSERT_EQ(::mkfifo((top + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/null", (top + "/null-link").c_str()), 0);
  if (root) {
    ASSERT_EQ(::mknod((top + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(::mknod((top + "/usr/lib/disk").c_str(), S_IFBLK | 0660, makedev(8, 0)), 0);
  }
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < 3000 && fd >= 0; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  if (root) {
    ASSERT_EQ(::mknodat(fd, "deep", S_IFCHR | 0600, makedev(1, 5)), 0);
  }

  sys::Fd topFd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(topFd);
  auto removed = removeDeviceNodes(topFd.get(), top);
  ASSERT_TRUE(removed) << removed.error().Message();

  struct Want {
    std::string path, kind;
  } wants[] = {
      {"/euid", "-4755"},      {"/usr", "d1777"}, {"/fifo", "p0644"},
      {"/null-link", "l0777"}, {"/null", "gone"}, {"/usr/lib/disk", "gone"},
  };
  for (const Want& w : wants) EXPECT_EQ(kindOf(top + w.path), w.kind) << w.path;
  EXPECT_EQ(kindOf("/dev/null"), "c0666");
  struct stat st;
  EXPECT_NE(::fstatat(fd, "deep", &st, AT_SYMLINK_NOFOLLOW), 0) << "the deepest node stayed";
  ::close(fd);
}

TEST(DeviceNodeKinds, AreNotKept) {
  EXPECT_FALSE(keptKind(S_IFCHR | 0666));
  EXPECT_FALSE(keptKind(S_IFBLK | 0600));
  for (mode_t kind : {S_IFREG, S_IFDIR, S_IFLNK, S_IFIFO, S_IFSOCK}) EXPECT_TRUE(keptKind(kind | 0644)) << kind;
}

}  // namespace
}  // namespace image
