// run --device with the real bwrap: a host device node, usable inside, and
// the paths that are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "harness.h"

using harness::Outcome;

namespace {

class Device : public harness::DemoStore {
 protected:
  void SetUp() override {
    DemoStore::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(::chmod(t_.path().c_str(), 0755), 0);
  }
};

// A copy of the null device (character 1:3) that the test makes in a
// directory of its own, used by the unprivileged test user: written and read
// inside through --device, while a plain bind of the same node cannot even be
// opened.
TEST_F(Device, CharacterDeviceIsUsableInside) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  ASSERT_TRUE(harness::EnsureUser("kestrune-test"));
  const std::string node = t_ / "nodes/null-copy";
  ASSERT_EQ(::mkdir((t_ / "nodes").c_str(), 0755), 0);
  ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(::chmod(node.c_str(), 0666), 0);
  ASSERT_TRUE(harness::CopyBinary(t_ / "kestrune"));
  ASSERT_TRUE(harness::ChownTree(home(), "kestrune-test"));
  const std::string use = "echo data > " + node + " && cat " + node + " && echo opened";

  Outcome o =
      harness::ExecAs("kestrune-test", "022", inv({"--device", node, "demo", "sh", "-c", use}), t_ / "kestrune");
  EXPECT_EQ(o.out, "opened\n") << o.err;
  EXPECT_EQ(o.status, 0);

  o = harness::ExecAs("kestrune-test", "022", inv({"-v", node + ":" + node, "demo", "sh", "-c", use}), t_ / "kestrune");
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("ermission denied"), std::string::npos) << o.err;
  EXPECT_NE(o.status, 0);
  // The node was bound where bwrap mounts its /tmp: nothing was made in the image.
  EXPECT_FALSE(harness::Exists(home() + "/images/demo/rootfs" + t_.path()));
}

TEST_F(Device, OnlyDeviceNodesAreTaken) {
  harness::WriteFile(t_ / "file", "x");
  ASSERT_EQ(::symlink((t_ / "file").c_str(), (t_ / "link").c_str()), 0);
  struct Case {
    std::string path;
    std::string why;
  } cases[] = {
      {t_ / "file", "not a character or block device"}, {t_ / "link", "not a character or block device"},
      {t_.path(), "not a character or block device"},   {t_ / "missing", "no such file or directory"},
      {"null", "device path must be absolute"},         {"", "device path must be absolute"},
  };
  for (const Case& c : cases) {
    Outcome o = harness::Exec(inv({"--device", c.path, "demo", "true"}));
    EXPECT_EQ(o.err, "kestrune: invalid value \"" + c.path + "\" for flag -device: " + c.why + "\n") << c.path;
    EXPECT_EQ(o.status, 125);
    EXPECT_EQ(o.out, "");
  }
  // No run got as far as the image.
  EXPECT_FALSE(harness::Exists(home() + "/images/demo/rootfs/proc"));
}

}  // namespace
