#include <fcntl.h>

#include <functional>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/internal.h"

namespace engine {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Spelled out a second time because the constant in argv.cpp is private to that file; a change
// there must be repeated here or the full comparisons fail.
const std::string sandboxPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Gives the 25 entries that precede a run's own mounts when the root is a plain bind. Tests rely
// on two positions: the root bind fills entries 8 to 10, and the first mount of the run starts at
// entry 25. An option added here or in vectorWith shifts those offsets, so the slices below must
// move with it.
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

// The first vector is taken by value, so the appending works on a copy and the caller's vector
// stays as it was.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The vector of a plain run, whole: the run's mounts would follow the key
// listings' masks, its variables PATH, its working directory "--chdir".
TEST(Argv, PlainRun) {
  auto v = Argv(Bwrap{}, RunSpec{"/r", {}, {}, "", {"sh"}});
  ASSERT_TRUE(v);
  EXPECT_THAT(
      *v, ElementsAreArray(concat(base("bwrap", "/r"), {"--clearenv", "--setenv", "HOME", "/root", "--setenv", "PATH",
                                                        sandboxPath, "--chdir", "/", "--cap-drop", "CAP_SYS_ADMIN",
                                                        "--seccomp", "3", "--", "/proc/self/fd/4", "sh"})));
  EXPECT_EQ(sandboxPath.size(), 60u);
}

// Where the words of an option go in the plain run's vector: `replaces`
// words from `at` on give way to `words`.
struct Edit {
  size_t at;
  size_t replaces;
  std::vector<std::string> words;
};
constexpr size_t programAt = 0, rootAt = 8, mountsAt = 25, envAt = 32, workdirAt = 33, filterAt = 36, commandAt = 40;

// Each option of a run, of its specification, of its resolved mounts or of
// the launcher, and exactly what it adds to the plain run's vector.
TEST(Argv, WhatEachOptionAdds) {
  const std::vector<std::string> plain = *Argv(Bwrap{}, RunSpec{"/r", {}, {}, "", {"sh"}});
  sys::Fd dir(::open("/", O_PATH | O_CLOEXEC));
  struct Case {
    std::string what;
    RunSpec spec;
    std::vector<Edit> edits;
    std::function<void(Mountpoints&)> resolved = {};  // what EnsureMountpoints found
    std::string program = {};
    bool detached = false;
  } cases[] = {
      {"the program", {"/r", {}, {}, "", {"sh"}}, {{programAt, 1, {"/opt/bw/bwrap"}}}, {}, "/opt/bw/bwrap"},
      {"a root filesystem's path, as written",
       {"/r//x/", {}, {}, "", {"sh"}},
       {{rootAt, 3, {"--ro-bind", "/r//x/", "/"}}}},
      {"the root the mount points were made in",
       {"/r", {}, {}, "", {"sh"}},
       {{rootAt, 3, {"--ro-bind-fd", "8", "/"}}},
       [&](Mountpoints& p) { p.root = sys::Fd(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0)); }},
      // An image the user may not write: its top-level entries on a tmpfs
      // root, and the root read-only again after the run's mounts.
      {"a root on a tmpfs",
       {"/r", {{MountMode::Bind, "/srv/data", "/data"}}, {}, "", {"sh"}},
       {{rootAt,
         3,
         {"--ro-bind-fd", "8", "/bin", "--symlink", "usr/lib", "/lib", "--symlink", "/oldroot/etc", "/odd\nname",
          "--ro-bind-fd", "9", "/usr"}},
        {mountsAt, 0, {"--bind", "/srv/data", "/data", "--remount-ro", "/"}}},
       [](Mountpoints& p) {
         p.tmpfsRoot.emplace();
         for (auto [name, link, as] : {std::tuple{"bin", "", 8}, std::tuple{"lib", "usr/lib", -1},
                                       std::tuple{"odd\nname", "/oldroot/etc", -1}, std::tuple{"usr", "", 9}})
           p.tmpfsRoot->push_back(TopEntry{name, link, {}, as});
       }},
      {"a writable root",
       {"/r", {}, {}, "", {"sh"}},
       {{rootAt, 3, {"--overlay-src", "/lower", "--tmp-overlay", "/"}}},
       [](Mountpoints& p) { p.overlay = "/lower"; }},
      {"a bind",
       {"/r", {{MountMode::Bind, "/srv/project", "/work"}}, {}, "", {"sh"}},
       {{mountsAt, 0, {"--bind", "/srv/project", "/work"}}}},
      {"a read-only bind",
       {"/r", {{MountMode::RoBind, "/etc/resolv.conf", "/etc/resolv.conf"}}, {}, "", {"sh"}},
       {{mountsAt, 0, {"--ro-bind", "/etc/resolv.conf", "/etc/resolv.conf"}}}},
      {"a tmpfs, its source never read",
       {"/r", {{MountMode::Tmpfs, "ignored", "/scratch"}}, {}, "", {"sh"}},
       {{mountsAt, 0, {"--tmpfs", "/scratch"}}}},
      // The one bind that is not nodev.
      {"a device node",
       {"/r", {{MountMode::DevBind, "/dev/fuse", "/dev/fuse"}}, {}, "", {"sh"}},
       {{mountsAt, 0, {"--dev-bind", "/dev/fuse", "/dev/fuse"}}}},
      {"a link",
       {"/r", {{MountMode::Symlink, "../card1", "/dev/dri/by-path/x"}}, {}, "", {"sh"}},
       {{mountsAt, 0, {"--symlink", "../card1", "/dev/dri/by-path/x"}}}},
      {"a link in the image already",
       {"/r", {{MountMode::Symlink, "libgpu.so.1", "/usr/lib/libgpu.so"}}, {}, "", {"sh"}},
       {},
       [](Mountpoints& p) { p.mounts[0].Dest.clear(); }},
      // In their order, each text as written: leaving the root filesystem is
      // refused when the mount points are made.
      {"mounts, in order",
       {"/r",
        {{MountMode::Bind, "/s/../t", "/"},
         {MountMode::Tmpfs, "", "/a//b/"},
         {MountMode::Symlink, "x", "/l"},
         {MountMode::Bind, "/s", "/.."},
         {MountMode::Tmpfs, "", "/a/../.."}},
        {},
        "",
        {"sh"}},
       {{mountsAt,
         0,
         {"--bind", "/s/../t", "/", "--tmpfs", "/a//b/", "--symlink", "x", "/l", "--bind", "/s", "/..", "--tmpfs",
          "/a/../.."}}}},
      {"a resolved destination",
       {"/r", {{MountMode::Bind, "/s", "/link/x"}}, {}, "", {"sh"}},
       {{mountsAt, 0, {"--bind", "/s", "/target/x"}}},
       [](Mountpoints& p) { p.mounts[0].Dest = "/target/x"; }},
      // A user's HOME comes after the fixed one; texts as they are.
      {"variables, in order",
       {"/r", {}, {{"TERM", "dumb"}, {"HOME", "/h"}, {"EMPTY", ""}, {"", "=x"}, {"TERM", "xterm"}}, "", {"sh"}},
       {{envAt,
         0,
         {"--setenv", "TERM", "dumb", "--setenv", "HOME", "/h", "--setenv", "EMPTY", "", "--setenv", "", "=x",
          "--setenv", "TERM", "xterm"}}}},
      {"a working directory", {"/r", {}, {}, "/work", {"sh"}}, {{workdirAt, 1, {"/work"}}}},
      {"a relative one, as written", {"/r", {}, {}, "work", {"sh"}}, {{workdirAt, 1, {"work"}}}},
      {"a working directory in a tmpfs, made there",
       {"/r", {}, {}, "/tmp/w", {"sh"}},
       {{mountsAt, 0, {"--dir", "/tmp/w"}}, {workdirAt, 1, {"/tmp/w"}}},
       [](Mountpoints& p) { p.workdir = "/tmp/w"; }},
      // Words that look like options follow "--".
      {"the command", {"/r", {}, {}, "", {"sh", "-c", "", "--"}}, {{commandAt, 1, {"sh", "-c", "", "--"}}}},
      {"a session of its own",
       {"/r", {}, {}, "", {"sh"}},
       {{filterAt, 0, {"--new-session", "--json-status-fd", "7"}}},
       {},
       "",
       true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> want = plain;
    // From the last place to the first, so that each keeps its index.
    for (auto e = c.edits.rbegin(); e != c.edits.rend(); ++e) {
      auto at = want.begin() + static_cast<std::ptrdiff_t>(e->at);
      at = want.erase(at, at + static_cast<std::ptrdiff_t>(e->replaces));
      want.insert(at, e->words.begin(), e->words.end());
    }
    Bwrap bwrap;
    bwrap.Path = c.program;
    Mountpoints points = asWritten(c.spec);
    if (c.resolved) c.resolved(points);
    EXPECT_THAT(vectorWith(bwrap, c.spec, points, c.detached), ElementsAreArray(want)) << c.what;
    if (!c.resolved && !c.detached) {
      EXPECT_EQ(Argv(bwrap, c.spec), want) << c.what;
    }
  }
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

}  // namespace
}  // namespace engine
