// Runs from a store the user may only read, with the real bwrap: new mount
// points at the top of the image are made on a tmpfs root that holds the
// image's top-level entries, and the store stays as it was.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

using harness::Invocation;
using harness::Outcome;

namespace {

constexpr const char* user = "kestrune-test";

// A store of root's, which the unprivileged test user runs from; one the
// user cannot write when the tests run as that user. Its image has
// top-level links that lead out of it and a name with a line feed.
class ReadOnlyStore : public harness::DemoStore {
 protected:
  void SetUp() override {
    DemoStore::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(::chmod(t_.path().c_str(), 0755), 0);
    ASSERT_TRUE(harness::CopyBinary(t_ / "kestrune"));
    const std::string rootfs = home() + "/images/demo/rootfs";
    ASSERT_TRUE(harness::Symlink("/oldroot/etc", rootfs + "/hostetc"));
    ASSERT_TRUE(harness::Symlink("..", rootfs + "/up"));
    ASSERT_TRUE(harness::MakeDir(rootfs + "/odd\nname"));
    ASSERT_TRUE(harness::MakeDir(t_ / "data"));
    harness::WriteFile(t_ / "data/f", "from the host\n");
    ASSERT_TRUE(harness::ChmodTree(home(), 0222, 0));
    if (::geteuid() == 0) {
      ASSERT_TRUE(harness::EnsureUser(user));
    }
  }

  // kestrune ARGS on this store, as the test user when the tests run as root.
  Outcome kestrune(std::vector<std::string> args) const {
    Invocation i;
    i.args = std::move(args);
    i.env = env();
    if (::geteuid() == 0) return harness::ExecAs(user, "022", i, t_ / "kestrune");
    return harness::Exec(i);
  }
  // Every entry of the store with its kind, mode, size, times and link target.
  std::string snapshot() const { return harness::Tree(home(), {.changed = true, .target = true}); }
};

// The sandbox sees the image, the bind and the tmpfs; its root is read-only;
// the image's links are the image's, and no descriptor of ours is left open.
constexpr const char* look =
    "cat /data/f; echo made > /scratch/x && cat /scratch/x; for e in /*; do printf '[%s]' \"$e\"; done; echo;"
    " readlink /hostetc; readlink /up; [ -e /hostetc/passwd ] || echo no host;"
    " touch /new 2>&1 | grep -qi 'read-only file system' && echo read-only; echo $(ls /proc/self/fd)";
constexpr const char* seen =
    "from the host\nmade\n[/bin][/data][/dev][/etc][/hostetc][/odd\nname][/proc][/root][/scratch][/tmp][/up][/usr]\n"
    "/oldroot/etc\n..\nno host\nread-only\n0 1 2 3\n";

TEST_F(ReadOnlyStore, NewMountPointsAtTheTop) {
  const std::string before = snapshot();
  Outcome o = kestrune({"run", "--rm", "-v", t_ / "data:/data", "--tmpfs", "/scratch", "demo", "sh", "-c", look});
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, seen);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(harness::Entries(t_ / "data"), std::vector<std::string>{"f"});
}

// A writable root is an overlay on the image itself, no tmpfs root: bwrap
// makes the new mount points in it, the image's links stay links, what the
// command writes is gone, and the store stays as it was.
TEST_F(ReadOnlyStore, WritableRoot) {
  if (!harness::BwrapHasOverlay()) GTEST_SKIP() << "no overlay in bwrap";
  const std::string before = snapshot();
  const char* script =
      "cat /data/f; echo made > /scratch/x && cat /scratch/x; echo top > /new && cat /new; readlink /hostetc;"
      " readlink /up; [ -e /hostetc/passwd ] || echo no host; echo $(ls /proc/self/fd)";
  for (int i = 0; i < 2; ++i) {
    Outcome o = kestrune({"run", "--rm", "--writable-tmpfs", "-v", t_ / "data:/data", "--tmpfs", "/scratch", "demo",
                          "sh", "-c", i == 0 ? script : "ls /new 2>&1 | grep -c 'No such file'"});
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, i == 0 ? "from the host\nmade\ntop\n/oldroot/etc\n..\nno host\n0 1 2 3\n" : "1\n");
    EXPECT_EQ(o.status, 0);
  }
  EXPECT_EQ(snapshot(), before);
}

TEST_F(ReadOnlyStore, DeeperMountPointsAreRefused) {
  const std::string before = snapshot();
  for (auto [dest, missing] : {std::pair{"/usr/data", "usr/data"}, std::pair{"/new/data", "new"}}) {
    Outcome o = kestrune({"run", "--rm", "-v", t_ / "data:" + dest, "demo", "true"});
    EXPECT_EQ(o.err, "kestrune: mkdir " + home() + "/images/demo/rootfs/" + missing +
                         ": permission denied (the store is not writable: new mount points can only be made at the "
                         "top of the image)\n");
    EXPECT_EQ(o.status, 125);
  }
  EXPECT_EQ(snapshot(), before);
}

// The same store on a read-only file system, which root cannot write either:
// a bind mount of its own in a mount namespace of the test's.
TEST_F(ReadOnlyStore, ReadOnlyFileSystem) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  if (!harness::OwnMountNamespace()) GTEST_SKIP() << "cannot make a mount namespace";
  const std::string before = snapshot();
  ASSERT_EQ(::mount(home().c_str(), home().c_str(), nullptr, MS_BIND, nullptr), 0);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{home()};
  ASSERT_EQ(::mount(nullptr, home().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
  Invocation i;
  i.args = {"run", "--rm", "-v", t_ / "data:/data", "--tmpfs", "/scratch", "demo", "sh", "-c", look};
  i.env = env();
  Outcome o = harness::Exec(i, t_ / "kestrune");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, seen);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
