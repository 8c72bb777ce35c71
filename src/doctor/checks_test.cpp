#include "doctor/checks.h"

#include <gtest/gtest.h>

#include "doctor/fakes_test.h"

namespace doctor {
namespace {

using testing::FakePath;
using testing::FakeRunner;

const std::string probeOK =
    "0\n"
    "         0       1000          1\n"
    "touch: cannot touch '/usr/ro-test': Read-only file system\n";

std::vector<std::string> bwrapProbe() {
  std::vector<std::string> call{"bwrap"};
  call.insert(call.end(), probeArgs().begin(), probeArgs().end());
  return call;
}

TEST(SandboxChecks, ProbeVectorIsExact) {
  const std::vector<std::string> want = {"--unshare-user",
                                         "--unshare-pid",
                                         "--die-with-parent",
                                         "--uid",
                                         "0",
                                         "--gid",
                                         "0",
                                         "--ro-bind",
                                         "/",
                                         "/",
                                         "--dev",
                                         "/dev",
                                         "--proc",
                                         "/proc",
                                         "--tmpfs",
                                         "/tmp",
                                         "sh",
                                         "-c",
                                         "id -u && cat /proc/self/uid_map && (touch /usr/ro-test 2>&1 || true)"};
  EXPECT_EQ(probeArgs(), want);
  EXPECT_EQ(probeArgs().size(), 19u);
}

TEST(SandboxChecks, NoBwrapMeansOneFailureAndNoRun) {
  FakePath path({"tar"});
  path.Add("bwrap", 0644);  // present but not executable: not installed
  FakeRunner fake;
  fake.Answer({"bwrap", "--version"}, "bubblewrap 0.8.0\n");
  Report r;
  sandboxChecks(r, 1000, fake.host(path.dir()));
  ASSERT_EQ(r.Checks.size(), 1u);
  EXPECT_FALSE(r.Checks[0].OK);
  EXPECT_EQ(r.Checks[0].Msg, "bwrap is not installed on this host");
  EXPECT_TRUE(fake.calls.empty());
}

TEST(SandboxChecks, Layering) {
  FakePath path({"bwrap"});
  struct Case {
    std::string name;
    std::optional<std::string> versionError;
    std::string probeOutput;
    std::optional<std::string> probeError;
    std::vector<Check> want;
    size_t calls;
  } cases[] = {
      {"version fails", "exit status 1", "", std::nullopt, {{false, "bwrap --version failed: exit status 1"}}, 1},
      {"probe fails",
       std::nullopt,
       "\nbwrap: setting up uid map: Permission denied\n\n",
       "exit status 1",
       {{true, "bwrap version: bubblewrap 0.8.0"},
        {false, "bwrap invocation failed (no user namespace support?): bwrap: setting up uid map: Permission denied"}},
       2},
      {"probe fails silently",
       std::nullopt,
       "",
       "signal: killed",
       {{true, "bwrap version: bubblewrap 0.8.0"}, {false, "bwrap invocation failed (no user namespace support?): "}},
       2},
      {"probe runs",
       std::nullopt,
       probeOK,
       std::nullopt,
       {{true, "bwrap version: bubblewrap 0.8.0"},
        {true, "build runs as root inside the namespace (uid 0)"},
        {true, "uid_map maps root back to the unprivileged user (uid 1000)"},
        {true, "read-only root bind is enforced"}},
       2},
  };
  for (const Case& c : cases) {
    FakeRunner fake;
    fake.Answer({"bwrap", "--version"}, c.versionError ? "usage\n" : "bubblewrap 0.8.0\n", c.versionError);
    fake.Answer(bwrapProbe(), c.probeOutput, c.probeError);
    Report r;
    sandboxChecks(r, 1000, fake.host(path.dir()));
    ASSERT_EQ(r.Checks.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(r.Checks[i].OK, c.want[i].OK) << c.name << " #" << i;
      EXPECT_EQ(r.Checks[i].Msg, c.want[i].Msg) << c.name << " #" << i;
    }
    EXPECT_EQ(fake.calls.size(), c.calls) << c.name;
    EXPECT_TRUE(r.Warnings.empty()) << c.name;
  }
}

TEST(EvaluateSandbox, Outputs) {
  struct Case {
    std::string output;
    uid_t uid;
    std::vector<Check> want;
  } cases[] = {
      {probeOK,
       1000,
       {{true, "build runs as root inside the namespace (uid 0)"},
        {true, "uid_map maps root back to the unprivileged user (uid 1000)"},
        {true, "read-only root bind is enforced"}}},
      // Each verdict stands on its own.
      {"1000\n         0       1000          1\nREAD-ONLY file SYSTEM",
       1000,
       {{false, "expected uid 0 inside the namespace, got: 1000"},
        {true, "uid_map maps root back to the unprivileged user (uid 1000)"},
        {true, "read-only root bind is enforced"}}},
      {"",
       1000,
       {{false, "expected uid 0 inside the namespace, got: "},
        {false, "expected uid_map '0 1000 1', got: "},
        {false, "the read-only root bind did not reject a write to /usr"}}},
      // The uid map of a root caller; the complaint may sit on any line.
      {"0\n0 0 1\nextra\nread-only file system\n\n\n",
       0,
       {{true, "build runs as root inside the namespace (uid 0)"},
        {true, "uid_map maps root back to the unprivileged user (uid 0)"},
        {true, "read-only root bind is enforced"}}},
      // Anything ahead of the uid takes its place.
      {"bwrap: warning\n0\n 0 1000 1\n",
       1000,
       {{false, "expected uid 0 inside the namespace, got: bwrap: warning"},
        {false, "expected uid_map '0 1000 1', got: 0"},
        {false, "the read-only root bind did not reject a write to /usr"}}},
      {"0\n  0 1001 1  \ntouch: /usr/ro-test: Permission denied\n",
       1000,
       {{true, "build runs as root inside the namespace (uid 0)"},
        {false, "expected uid_map '0 1000 1', got: 0 1001 1"},
        {false, "the read-only root bind did not reject a write to /usr"}}},
  };
  for (const Case& c : cases) {
    Report r;
    EvaluateSandbox(r, c.output, c.uid);
    ASSERT_EQ(r.Checks.size(), 3u) << c.output;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(r.Checks[i].OK, c.want[i].OK) << c.output << " #" << i;
      EXPECT_EQ(r.Checks[i].Msg, c.want[i].Msg) << c.output << " #" << i;
    }
  }
}

TEST(EvaluateSandbox, UidMapPattern) {
  struct Case {
    std::string line;
    bool match;
  } cases[] = {
      {"0 1000 1", true},
      {"         0       1000          1", true},
      {"0\t1000\t1", true},
      {"0 1000 10", true},  // only the start of the count is examined
      {"0 1000 1 trailing", true},
      {"0 10000 1", false},
      {"0 100 1", false},
      {"1000 0 1", false},
      {"00 1000 1", false},
      {"0 1000 2", false},
      {"01000 1", false},
      {"0 1000", false},
      {"0 1000  ", false},
      {"0\v1000\v1", false},  // vertical tab is not a pattern space
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(uidMapMatches(c.line, 1000), c.match) << '"' << c.line << '"';
}

TEST(ToolChecks, Presence) {
  struct Case {
    std::vector<std::string> programs;
    bool ok;
    std::string msg;
    std::vector<std::string> warnings;
  } cases[] = {
      {{"tar", "zstd"}, true, "tar is available", {}},
      {{"tar"}, true, "tar is available", {"zstd is not installed \u2014 .tar.zst images cannot be unpacked"}},
      {{"zstd"}, false, "tar is not installed \u2014 required to unpack images", {}},
      {{},
       false,
       "tar is not installed \u2014 required to unpack images",
       {"zstd is not installed \u2014 .tar.zst images cannot be unpacked"}},
  };
  for (const Case& c : cases) {
    FakePath path(c.programs);
    Report r;
    toolChecks(r, path.dir());
    ASSERT_EQ(r.Checks.size(), 1u);
    EXPECT_EQ(r.Checks[0].OK, c.ok);
    EXPECT_EQ(r.Checks[0].Msg, c.msg);
    EXPECT_EQ(r.Warnings, c.warnings);
  }
}

TEST(ToolChecks, SearchesPathInOrderForExecutables) {
  FakePath first({});
  first.Add("tar", 0644);                          // not executable: passed over
  ::mkdir((first.dir() + "/zstd").c_str(), 0755);  // a directory is no program
  FakePath second({"tar"});
  Report r;
  toolChecks(r, first.dir() + ":" + second.dir());
  ASSERT_EQ(r.Checks.size(), 1u);
  EXPECT_TRUE(r.Checks[0].OK);
  EXPECT_EQ(r.Warnings.size(), 1u);
}

}  // namespace
}  // namespace doctor
