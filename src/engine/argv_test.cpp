#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/internal.h"

namespace engine {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::string sandboxPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::vector<std::string> base(const std::string& program, const std::string& rootfs) {
  return {program,
          "--unshare-user",
          "--unshare-pid",
          "--die-with-parent",
          "--uid",
          "0",
          "--gid",
          "0",
          "--ro-bind",
          rootfs,
          "/",
          "--proc",
          "/proc",
          "--dev",
          "/dev",
          "--tmpfs",
          "/tmp",
          "--tmpfs",
          "/root",
          "--ro-bind",
          "/dev/null",
          "/proc/keys",
          "--ro-bind",
          "/dev/null",
          "/proc/key-users"};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Argv, WorkedExample) {
  RunSpec spec{"/data/store/images/base/rootfs",
               {{MountMode::RoBind, "/etc/resolv.conf", "/etc/resolv.conf"},
                {MountMode::Bind, "/srv/project", "/work"},
                {MountMode::Tmpfs, "", "/scratch"}},
               {{"TERM", "dumb"}},
               "/work",
               {"make", "all"}};
  auto v = Argv(Bwrap{}, spec);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->size(), 53u);
  EXPECT_THAT(*v, ElementsAreArray(concat(base("bwrap", "/data/store/images/base/rootfs"), {"--ro-bind",
                                                                                            "/etc/resolv.conf",
                                                                                            "/etc/resolv.conf",
                                                                                            "--bind",
                                                                                            "/srv/project",
                                                                                            "/work",
                                                                                            "--tmpfs",
                                                                                            "/scratch",
                                                                                            "--clearenv",
                                                                                            "--setenv",
                                                                                            "HOME",
                                                                                            "/root",
                                                                                            "--setenv",
                                                                                            "PATH",
                                                                                            sandboxPath,
                                                                                            "--setenv",
                                                                                            "TERM",
                                                                                            "dumb",
                                                                                            "--chdir",
                                                                                            "/work",
                                                                                            "--cap-drop",
                                                                                            "CAP_SYS_ADMIN",
                                                                                            "--seccomp",
                                                                                            "3",
                                                                                            "--",
                                                                                            "/proc/self/fd/4",
                                                                                            "make",
                                                                                            "all"})));
  EXPECT_EQ(sandboxPath.size(), 60u);
}

TEST(Argv, MinimumVector) {
  auto v = Argv(Bwrap{}, RunSpec{"/r", {}, {}, "", {"sh"}});
  ASSERT_TRUE(v);
  EXPECT_THAT(
      *v, ElementsAreArray(concat(base("bwrap", "/r"), {"--clearenv", "--setenv", "HOME", "/root", "--setenv", "PATH",
                                                        sandboxPath, "--chdir", "/", "--cap-drop", "CAP_SYS_ADMIN",
                                                        "--seccomp", "3", "--", "/proc/self/fd/4", "sh"})));
  EXPECT_EQ(v->size(), 41u);
}

// A device node is the one bind that is not nodev.
TEST(Argv, DeviceBind) {
  auto v = Argv(Bwrap{}, RunSpec{"/r",
                                 {{MountMode::Bind, "/dev/fuse", "/a"}, {MountMode::DevBind, "/dev/fuse", "/dev/fuse"}},
                                 {},
                                 "",
                                 {"sh"}});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_THAT(std::vector<std::string>(v->begin() + 25, v->begin() + 31),
              ::testing::ElementsAre("--bind", "/dev/fuse", "/a", "--dev-bind", "/dev/fuse", "/dev/fuse"));
}

// A link comes where it stands among the mounts; one that needs nothing of
// bwrap (it is in the image) has no destination left.
TEST(Argv, Links) {
  const RunSpec spec{"/r",
                     {{MountMode::Symlink, "../card1", "/dev/dri/by-path/x"},
                      {MountMode::Tmpfs, "", "/t"},
                      {MountMode::Symlink, "libgpu.so.1", "/usr/lib/libgpu.so"}},
                     {},
                     "",
                     {"sh"}};
  auto v = Argv(Bwrap{}, spec);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_THAT(std::vector<std::string>(v->begin() + 25, v->begin() + 33),
              ::testing::ElementsAre("--symlink", "../card1", "/dev/dri/by-path/x", "--tmpfs", "/t", "--symlink",
                                     "libgpu.so.1", "/usr/lib/libgpu.so"));
  Mountpoints points = asWritten(spec);
  points.mounts[2].Dest.clear();
  std::vector<std::string> made = vectorWith(Bwrap{}, spec, points);
  EXPECT_EQ(made.size(), v->size() - 3);
  EXPECT_EQ(made[30], "--clearenv");
}

TEST(Argv, TextsPassVerbatim) {
  Bwrap b;
  b.Path = "/opt/bw/bwrap";
  // Nothing is cleaned; a user's HOME comes after the fixed one; words that
  // look like options follow "--".
  RunSpec spec{"/r//x/",
               {{MountMode::Bind, "/s/../t", "/"}, {MountMode::Tmpfs, "ignored", "/a//b/"}},
               {{"HOME", "/h"}, {"EMPTY", ""}, {"", "=x"}},
               "work",
               {"sh", "-c", "", "--"}};
  auto v = Argv(b, spec);
  ASSERT_TRUE(v);
  EXPECT_THAT(*v, ElementsAreArray(concat(base("/opt/bw/bwrap", "/r//x/"), {"--bind",
                                                                            "/s/../t",
                                                                            "/",
                                                                            "--tmpfs",
                                                                            "/a//b/",
                                                                            "--clearenv",
                                                                            "--setenv",
                                                                            "HOME",
                                                                            "/root",
                                                                            "--setenv",
                                                                            "PATH",
                                                                            sandboxPath,
                                                                            "--setenv",
                                                                            "HOME",
                                                                            "/h",
                                                                            "--setenv",
                                                                            "EMPTY",
                                                                            "",
                                                                            "--setenv",
                                                                            "",
                                                                            "=x",
                                                                            "--chdir",
                                                                            "work",
                                                                            "--cap-drop",
                                                                            "CAP_SYS_ADMIN",
                                                                            "--seccomp",
                                                                            "3",
                                                                            "--",
                                                                            "/proc/self/fd/4",
                                                                            "sh",
                                                                            "-c",
                                                                            "",
                                                                            "--"})));
}

TEST(Argv, ValidationOrder) {
  struct Case {
    RunSpec spec;
    std::string want;
  } cases[] = {
      {{"", {}, {}, "", {}}, "rootfs must be set"},
      {{"rootfs/x", {}, {}, "", {}}, "rootfs must be an absolute path: rootfs/x"},
      {{"/r", {{MountMode::Bind, "", "x"}}, {}, "", {}}, "no command specified"},
      {{"/r", {{MountMode::Tmpfs, "", "tmp"}}, {}, "", {"sh"}}, "mount destination must be an absolute path: tmp"},
      {{"/r", {{MountMode::Bind, "/s", ""}}, {}, "", {"sh"}}, "mount destination must be an absolute path: "},
      {{"/r", {{static_cast<MountMode>(7), "", "/x"}}, {}, "", {"sh"}}, "unknown mount mode 7 for /x"},
      {{"/r", {{static_cast<MountMode>(7), "", "x"}}, {}, "", {"sh"}}, "mount destination must be an absolute path: x"},
      {{"/r", {{static_cast<MountMode>(-1), "", "/x"}}, {}, "", {"sh"}}, "unknown mount mode -1 for /x"},
      // The first bad mount decides, after a good one.
      {{"/r",
        {{MountMode::Bind, "/a", "/b"}, {static_cast<MountMode>(5), "", "/c"}, {MountMode::Bind, "", "d"}},
        {},
        "",
        {"sh"}},
       "unknown mount mode 5 for /c"},
  };
  for (const Case& c : cases) {
    auto v = Argv(Bwrap{}, c.spec);
    ASSERT_FALSE(v) << c.want;
    EXPECT_EQ(v.error().Message(), c.want);
  }
}

TEST(Argv, DestinationsAreNotJudgedHere) {
  // Leaving the root filesystem is refused when the mount points are made.
  auto v = Argv(Bwrap{},
                RunSpec{"/r", {{MountMode::Bind, "/s", "/.."}, {MountMode::Tmpfs, "", "/a/../.."}}, {}, "", {"sh"}});
  ASSERT_TRUE(v);
  EXPECT_THAT(std::vector<std::string>(v->begin() + 25, v->begin() + 30),
              ElementsAre("--bind", "/s", "/..", "--tmpfs", "/a/../.."));
}

// An image the user may not write: its top-level entries on a tmpfs root,
// the fixed and the run's mounts as always, and the root read-only again
// after them.
TEST(Argv, TmpfsRoot) {
  RunSpec spec{"/r", {{MountMode::Bind, "/srv/data", "/data"}, {MountMode::Tmpfs, "", "/scratch"}}, {}, "", {"sh"}};
  Mountpoints points = asWritten(spec);
  points.tmpfsRoot.emplace();
  for (auto [name, link, as] : {std::tuple{"bin", "", 8}, std::tuple{"lib", "usr/lib", -1},
                                std::tuple{"odd\nname", "/oldroot/etc", -1}, std::tuple{"usr", "", 9}})
    points.tmpfsRoot->push_back(TopEntry{name, link, {}, as});
  std::vector<std::string> want = base("bwrap", "/r");
  want.erase(want.begin() + 8, want.begin() + 11);
  want.insert(want.begin() + 8, {"--ro-bind-fd", "8", "/bin", "--symlink", "usr/lib", "/lib", "--symlink",
                                 "/oldroot/etc", "/odd\nname", "--ro-bind-fd", "9", "/usr"});
  want = concat(
      want,
      {"--bind",     "/srv/data",     "/data",     "--tmpfs",  "/scratch", "--remount-ro",    "/",       "--clearenv",
       "--setenv",   "HOME",          "/root",     "--setenv", "PATH",     sandboxPath,       "--chdir", "/",
       "--cap-drop", "CAP_SYS_ADMIN", "--seccomp", "3",        "--",       "/proc/self/fd/4", "sh"});
  EXPECT_THAT(vectorWith(Bwrap{}, spec, points), ElementsAreArray(want));
}

}  // namespace
}  // namespace engine
