#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "sys/fs.h"
#include "sys/tempdir_test.h"

namespace engine {
namespace {

// Whether the process is gone or a zombie: the holder is no child of ours,
// and whoever reaps it may not have yet.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Stand-ins for bwrap: "holds" records its arguments and starts a holder,
// which reports its start and waits for the end of its standard input, as
// the holder does, and names it on the status descriptor; "fails" says why,
// as bwrap does, and ends.
class Step : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sys::MkdirAll(dir_ + "/rootfs"));
    script("holds", "for a; do printf '%s\\n' \"$a\"; done >\"" + dir_ +
                        "/args\"\nexec 5<&0\n(printf S >&6; exec 6>&- 7>&-; exec cat <&5 >/dev/null) &\n"
                        "printf '{ \"child-pid\": %d }\\n' $! >&7\nexec 5<&- 6>&- 7>&-\nwait\n");
    script("fails", "echo \"bwrap: Can't chdir to /nowhere: No such file or directory\" >&2\nexit 1\n");
  }
  void script(const std::string& name, const std::string& body) {
    std::ofstream(dir_ + "/" + name) << "#!/bin/sh\n" << body;
    ::chmod((dir_ + "/" + name).c_str(), 0755);
  }
  std::vector<std::string> args() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ + "/args");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  Bwrap bwrap(const std::string& name) {
    Bwrap b;
    b.Path = dir_ + "/" + name;
    return b;
  }

  sys::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(Step, TheSandboxHasTheHostsPidsTheJobsIdsAndOneDevShm) {
  StepSpec spec{dir_ + "/rootfs", {{MountMode::RoBind, dir_, "/data"}}, "/data", 1234, 5678};
  auto box = StepSandbox::Start(bwrap("holds"), spec);
  ASSERT_TRUE(box) << box.error().Message();
  EXPECT_GT(box->Holder(), 0);
  EXPECT_EQ(::kill(box->Holder(), 0), 0);
  std::string vector;
  for (const std::string& a : args()) vector += (vector.empty() ? "" : " ") + a;
  // The resolver configuration may come between, from the host.
  EXPECT_THAT(vector, StartsWith("--unshare-user --uid 1234 --gid 5678 --ro-bind-fd 8 / --ro-bind /proc /proc --dev "
                                 "/dev --tmpfs /tmp --tmpfs /root "
                                 "--ro-bind /dev/null /proc/keys --ro-bind /dev/null /proc/key-users "));
  EXPECT_THAT(vector, EndsWith(" --tmpfs /dev/shm --ro-bind " + dir_ +
                               " /data --clearenv --chdir /data --json-status-fd 7 -- /proc/self/fd/4"));
  EXPECT_THAT(vector, Not(HasSubstr("--unshare-pid")));

  const pid_t holder = box->Holder();
  box->End();
  EXPECT_TRUE(ended(holder));
}

// A working directory in a tmpfs of the sandbox, which bwrap mounts empty,
// is made there as for a run: the tasks enter it.
TEST_F(Step, AWorkingDirectoryInATmpfsIsMade) {
  for (const std::string workdir : {"/tmp/work", "/dev/shm/a/b"}) {
    auto box = StepSandbox::Start(bwrap("holds"), StepSpec{dir_ + "/rootfs", {}, workdir, 1234, 5678});
    ASSERT_TRUE(box) << box.error().Message();
    std::string vector;
    for (const std::string& a : args()) vector += " " + a;
    EXPECT_THAT(vector, HasSubstr(" --dir " + workdir + " --clearenv --chdir " + workdir + " ")) << workdir;
  }
}

TEST_F(Step, ASandboxThatCannotBeSetUpSaysWhy) {
  auto box = StepSandbox::Start(bwrap("fails"), StepSpec{dir_ + "/rootfs", {}, "/nowhere", 1, 1});
  ASSERT_FALSE(box);
  EXPECT_EQ(box.error().Message(),
            "the sandbox could not be set up: \"Can't chdir to /nowhere: No such file or directory\"");
}

TEST(SandboxEnv, HomeAndPathBeforeTheImagesVariables) {
  EXPECT_THAT(
      SandboxEnv({{"PATH", "/opt/bin"}, {"LANG", "C"}}),
      ElementsAreArray(std::vector<EnvVar>{{"HOME", "/root"},
                                           {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
                                           {"PATH", "/opt/bin"},
                                           {"LANG", "C"}}));
}

}  // namespace
}  // namespace engine
