// Runs on a kernel that refuses executable memory files (vm.memfd_noexec=2),
// with the real bwrap, as root and as the test user. The setting is set
// only in a PID namespace of the test's own, where it is private, together
// with a mount namespace of its own in which $TMPDIR and /dev/shm are
// mounted noexec, as on hardened hosts: the sandbox's start program must
// then come from the store's filesystem, and nothing of it stays there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

using harness::Q;
using harness::ShOut;

namespace {

constexpr const char* user = "kestrune-test";

class MemfdNoexec : public harness::DemoStore {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "setting vm.memfd_noexec, even in a PID namespace of one's own, needs root";
    if (!harness::Exists("/proc/sys/vm/memfd_noexec")) GTEST_SKIP() << "this kernel has no vm.memfd_noexec";
    DemoStore::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(::chmod(t_.path().c_str(), 0755), 0);
    ASSERT_TRUE(harness::CopyBinary(t_ / "kestrune"));
    ASSERT_TRUE(harness::EnsureUser(user));
    // The test user's home: their own store is not made yet, the image is
    // in root's, a further store for them.
    ASSERT_TRUE(harness::MakeDirs(t_ / "user"));
    ASSERT_TRUE(harness::MakeDirs(t_ / "noexec"));
    ASSERT_TRUE(harness::Chown(t_ / "user", user));
  }

  // `commands` (a shell script) with vm.memfd_noexec=2, $TMPDIR and /dev/shm
  // noexec; with `storeNoexec`, the store's filesystem too. Its output, its
  // error and the status of its last command. A shell in namespaces of its
  // own sets the host up so and runs the commands there, one after another.
  std::string hardened(const std::string& commands, bool storeNoexec = false) {
    std::string script = "echo 2 >/proc/sys/vm/memfd_noexec && mount -t tmpfs -o noexec,mode=1777 tmpfs " +
                         Q(t_ / "noexec") + " && mount -t tmpfs -o noexec tmpfs /dev/shm";
    if (storeNoexec)
      script += " && mount --bind " + Q(home()) + " " + Q(home()) + " && mount -o remount,bind,noexec " + Q(home());
    script += " && export TMPDIR=" + Q(t_ / "noexec") + " && { " + commands + "; } 2>&1; echo \"status $?\"";
    return ShOut("unshare --pid --fork --mount-proc --mount sh -c " + Q(script));
  }
  // kestrune ARGS, as root on the demo store.
  std::string asRoot(const std::string& args) {
    return "HOME=" + Q(t_.path()) + " KESTRUNE_HOME=" + Q(home()) + " " + Q(t_ / "kestrune") + " " + args;
  }
  // kestrune ARGS, as the test user, who finds demo in root's store.
  std::string asUser(const std::string& args) {
    return "runuser -u " + std::string(user) + " -- env -i PATH=\"$PATH\" HOME=" + Q(t_ / "user") +
           " TMPDIR=\"$TMPDIR\" KESTRUNE_STORES=" + Q(home()) + " " + Q(t_ / "kestrune") + " " + args;
  }
};

TEST_F(MemfdNoexec, RunsLoadsSavesAndTheProbeStillWork) {
  const std::string setting = harness::ReadFile("/proc/sys/vm/memfd_noexec");
  const std::vector<std::string> images = harness::Entries(home() + "/images");
  EXPECT_EQ(hardened(asRoot("run --rm demo sh -c 'echo ran; ls /proc/self/fd'")), "ran\n0\n1\n2\n3\nstatus 0\n");
  EXPECT_EQ(harness::Entries(home() + "/images"), images) << "the copy stayed";
  EXPECT_EQ(hardened(asUser("run --rm demo sh -c 'echo ran as $(id -u)'")), "ran as 0\nstatus 0\n");
  // The compressor and the decompressor keep their messages in memory files.
  EXPECT_EQ(hardened(asRoot("save demo -o " + Q(t_ / "demo.tar")) + " && " +
                     asRoot("load -i oci-archive:" + Q(t_ / "demo.tar") + " --name back") + " && " +
                     asRoot("run --rm back echo back")),
            "Saved image: demo\nLoaded image: back\nback\nstatus 0\n");
  const std::string doctor = hardened(asRoot("doctor"));
  EXPECT_NE(doctor.find("PASS: read-only root bind is enforced\n"), std::string::npos) << doctor;
  const std::string userDoctor = hardened(asUser("doctor"));
  EXPECT_NE(userDoctor.find("PASS: read-only root bind is enforced\n"), std::string::npos) << userDoctor;
  // The user's runs made nothing where their copies were, and the host's
  // setting is its own.
  EXPECT_EQ(harness::Entries(t_ / "user"), std::vector<std::string>{});
  EXPECT_EQ(harness::ReadFile("/proc/sys/vm/memfd_noexec"), setting);
}

// Where no filesystem lets a copy run either, the one line names the setting.
TEST_F(MemfdNoexec, WithoutAnyPlaceForTheStartProgram) {
  const std::string line =
      "kestrune: the sandbox's start program cannot be made: memfd_create: permission denied "
      "(vm.memfd_noexec refuses executable memory files), and no filesystem of " +
      home() + "/images, " + (t_ / "noexec") + ", /dev/shm lets an unnamed copy run\n";
  EXPECT_EQ(hardened(asRoot("run --rm demo true"), true), line + "status 125\n");
}

}  // namespace
