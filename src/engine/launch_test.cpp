#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/spec.h"
#include "sys/fs.h"

namespace engine {
namespace {

// A root filesystem and two stand-ins for bwrap: "passthrough" runs the
// command after "--" on the host, "args" prints its arguments one per line.
class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/launch-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    dir_ = tmpl;
    ASSERT_TRUE(sys::MkdirAll(dir_ + "/rootfs"));
    script("passthrough", "while [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n");
    script("args", "for a; do printf '%s\\n' \"$a\"; done\n");
  }
  void TearDown() override { (void)sys::RemoveAll(dir_); }

  void script(const std::string& name, const std::string& body) {
    std::ofstream(dir_ + "/" + name) << "#!/bin/sh\n" << body;
    ::chmod((dir_ + "/" + name).c_str(), 0755);
  }

  Bwrap capturing(const std::string& program) {
    Bwrap b;
    b.Path = dir_ + "/" + program;
    b.Stdout = Sink(std::function<void(std::string_view)>([this](std::string_view s) { out_.append(s); }));
    b.Stderr = Sink(std::function<void(std::string_view)>([this](std::string_view s) { err_.append(s); }));
    return b;
  }

  RunSpec spec(std::vector<std::string> command) { return RunSpec{dir_ + "/rootfs", {}, {}, "", std::move(command)}; }

  std::string dir_;
  std::string out_, err_;
};

TEST_F(Launch, StatusAndStreams) {
  struct Case {
    std::string script;
    int status;
    std::string out, err;
  } cases[] = {
      {"echo out; echo err >&2", 0, "out\n", "err\n"},
      {"exit 3", 3, "", ""},
      {"exit 255", 255, "", ""},
      {"echo bye; kill -KILL $$", -1, "bye\n", ""},
      // Absent input is the null device, never this process's own.
      {"cat; echo eof", 0, "eof\n", ""},
      // Everything written reaches the sink before Run returns, also from
      // a grandchild that outlives the direct child.
      {"head -c 1000000 /dev/zero | tr '\\0' x; (sleep 0.2; echo late) &", 0, std::string(1000000, 'x') + "late\n", ""},
  };
  for (const Case& c : cases) {
    out_.clear();
    err_.clear();
    auto status = capturing("passthrough").Run(spec({"/bin/sh", "-c", c.script}));
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(*status, c.status) << c.script;
    EXPECT_EQ(out_, c.out) << c.script;
    EXPECT_EQ(err_, c.err) << c.script;
  }
}

TEST_F(Launch, InputSources) {
  Bwrap b = capturing("passthrough");
  b.Stdin = Source(std::string("fed\n"));
  auto status = b.Run(spec({"/bin/cat"}));
  ASSERT_TRUE(status);
  EXPECT_EQ(out_, "fed\n");

  // A child that never reads ends the copy, not this process.
  out_.clear();
  b.Stdin = Source(std::string(4 << 20, 'y'));
  status = b.Run(spec({"/bin/true"}));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);

  std::ofstream(dir_ + "/input") << "from a file\n";
  int in = ::open((dir_ + "/input").c_str(), O_RDONLY | O_CLOEXEC);
  b.Stdin = Source(FileRef{in});
  status = b.Run(spec({"/bin/cat"}));
  ::close(in);
  ASSERT_TRUE(status);
  EXPECT_EQ(out_, "from a file\n");
}

TEST_F(Launch, FileSinkIsHandedOver) {
  int out = ::open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  Bwrap b;
  b.Path = dir_ + "/passthrough";
  b.Stdout = Sink(FileRef{out});
  b.Stderr = Sink(FileRef{out});
  auto status = b.Run(spec({"/bin/sh", "-c", "echo one; echo two >&2"}));
  ::close(out);
  ASSERT_TRUE(status);
  std::ifstream f(dir_ + "/out");
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str(), "one\ntwo\n");
}

TEST_F(Launch, VectorCarriesResolvedDestinations) {
  ASSERT_EQ(::symlink("/oldroot/elsewhere", (dir_ + "/rootfs/mnt").c_str()), 0);
  RunSpec s = spec({"sh"});
  s.Mounts = {{MountTmpfs, "", "/mnt/x"}, {MountTmpfs, "", "/plain//y/"}};
  auto status = capturing("args").Run(s);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_THAT(out_, ::testing::HasSubstr("\n--tmpfs\n/oldroot/elsewhere/x\n--tmpfs\n/plain//y/\n--clearenv\n"));
  EXPECT_TRUE(out_.starts_with("--unshare-user\n")) << out_;
}

TEST_F(Launch, Failures) {
  Bwrap missing;
  missing.Path = "kestrune-test-no-such-bwrap";
  RunSpec s = spec({"sh"});
  s.Mounts = {{MountTmpfs, "", "/made"}};
  auto status = missing.Run(s);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "exec: \"kestrune-test-no-such-bwrap\": executable file not found in $PATH");
  struct stat st;
  EXPECT_EQ(::stat((dir_ + "/rootfs/made").c_str(), &st), 0) << "mount points come before the start";

  std::ofstream(dir_ + "/notexec") << "#!/bin/sh\n";
  Bwrap broken;
  broken.Path = dir_ + "/notexec";
  status = broken.Run(spec({"sh"}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "fork/exec " + dir_ + "/notexec: permission denied");

  // An invalid RunSpec touches nothing.
  status = missing.Run(RunSpec{dir_ + "/rootfs2", {{MountTmpfs, "", "rel"}}, {}, "", {"sh"}});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "mount destination must be an absolute path: rel");
  EXPECT_NE(::stat((dir_ + "/rootfs2").c_str(), &st), 0);
}

}  // namespace
}  // namespace engine
