/*
 * Drives the sandbox, tool and store checks against prepared answers and temporary directories,
 * then compares the recorded checks and warnings word for word. The sandbox tests put a fake
 * runner and a fake PATH behind a Host, so what sandboxChecks reports and how many commands it
 * starts can both be asserted. The verdicts on the probe's output are tested apart from that, by
 * passing strings straight to EvaluateSandbox and uidMapMatches. The tool and store tests use real
 * files and modes, since those checks look at the filesystem themselves.
 */
#include "doctor/checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "doctor/fakes_test.h"
#include "sys/fs.h"
#include "sys/tempdir_test.h"

namespace doctor {
namespace {

using testing::FakePath;
using testing::FakeRunner;

// A good probe for uid 1000: the uid, the padded uid map and the refused write, in the order the
// script prints them. Tests that use it must pass 1000 as the caller's uid, or the second verdict
// fails.
const std::string probeOK =
    "0\n"
    "         0       1000          1\n"
    "touch: cannot touch '/usr/ro-test': Read-only file system\n";

// The key under which the fake finds the probe's answer: the word "sandbox", then the probe's own
// arguments. Building it from probeCommand() keeps the answers in step with the script.
std::vector<std::string> sandboxProbe() {
  std::vector<std::string> call{"sandbox"};
  call.insert(call.end(), probeCommand().begin(), probeCommand().end());
  return call;
}

// The probe runs in the sandbox of a run (the call "sandbox" of the fake);
// tests/doctor_test.cpp shows the vector bwrap gets for it.
TEST(SandboxChecks, ProbeCommandIsExact) {
  // Spelled out again so that a change to the script fails here. 2>&1 brings touch's complaint
  // into the captured output, where the verdict looks for it, and "|| true" keeps the expected
  // refusal from making the probe itself fail.
  const std::vector<std::string> want = {"sh", "-c",
                                         "id -u && cat /proc/self/uid_map && (touch /usr/ro-test 2>&1 || true)"};
  EXPECT_EQ(probeCommand(), want);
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
  // A version answer is ready, yet nothing asked for it: the lookup on PATH ends the checks before
  // any command starts.
  EXPECT_TRUE(fake.calls.empty());
}

// Each row stops sandboxChecks one stage further on. The call count shows where: 1 is the version
// query alone, 2 adds the help text read by the age judge, 3 adds the probe.
TEST(SandboxChecks, Layering) {
  FakePath path({"bwrap"});
  const std::string hint = "bwrap invocation failed (no user namespace support?): ";
  const std::string tooOld = "bwrap 0.4.1 is too old: kestrune needs bubblewrap 0.10.0 or later";
  struct Case {
    std::string name;
    std::optional<std::string> versionError;
    std::string probeOutput;
    std::optional<std::string> probeError;
    std::vector<Check> want;
    size_t calls;
    // Comes last with a default so that only the row for an old bwrap has to name it; nullopt lets
    // the checks go on to the probe.
    std::optional<std::string> old = std::nullopt;  // the judge's verdict on the version
  } cases[] = {
      {"version fails", "exit status 1", "", std::nullopt, {{false, "bwrap --version failed: exit status 1"}}, 1},
      {"too old", std::nullopt, probeOK, std::nullopt, {{false, tooOld}}, 2, tooOld},
      {"probe fails",
       std::nullopt,
       "\nbwrap: setting up uid map: Permission denied\n\n",
       "exit status 1",
       {{true, "bwrap version: bubblewrap 0.8.0"},
        {false, hint + "exit status 1\nbwrap: setting up uid map: Permission denied"}},
       3},
      {"probe fails silently",
       std::nullopt,
       "",
       "signal: killed",
       {{true, "bwrap version: bubblewrap 0.8.0"}, {false, hint + "signal: killed"}},
       3},
      // bwrap's reason, as the sandbox runner gives it, after the hint.
      {"sandbox not set up",
       std::nullopt,
       "",
       "\"No permissions to create a new namespace\"",
       {{true, "bwrap version: bubblewrap 0.8.0"}, {false, hint + "\"No permissions to create a new namespace\""}},
       3},
      {"probe runs",
       std::nullopt,
       probeOK,
       std::nullopt,
       {{true, "bwrap version: bubblewrap 0.8.0"},
        {true, "build runs as root inside the namespace (uid 0)"},
        {true, "uid_map maps root back to the unprivileged user (uid 1000)"},
        {true, "read-only root bind is enforced"}},
       3},
  };
  for (const Case& c : cases) {
    FakeRunner fake;
    // On a version error the output is "usage", which must not turn up in the message: only the
    // error is reported.
    fake.Answer({"bwrap", "--version"}, c.versionError ? "usage\n" : "bubblewrap 0.8.0\n", c.versionError);
    fake.Answer({"bwrap", "--help"}, "usage: bwrap\n");
    fake.Answer(sandboxProbe(), c.probeOutput, c.probeError);
    Host host = fake.host(path.dir());
    // A judge that reads the help, as one does for a release older than the oldest.
    host.tooOld = [&c](std::string_view version, const std::function<std::string()>& help) {
      EXPECT_EQ(version, "bubblewrap 0.8.0\n");
      // Calling help() is what starts bwrap --help, so this line accounts for the second call in
      // the rows that get past the version query.
      EXPECT_EQ(help(), "usage: bwrap\n");
      return c.old;
    };
    // What a writable root lacks is judged on the same answers, once the
    // sandbox works, and warned of.
    host.writableRoot = [](std::string_view version, const std::function<std::string()>& help) {
      EXPECT_EQ(version, "bubblewrap 0.8.0\n");
      // The second request for the help text in the same run. It is served from the text kept
      // since the first, so "probe runs" still counts 3 calls and not 4.
      EXPECT_EQ(help(), "usage: bwrap\n");
      return std::optional<std::string>("no overlay here");
    };
    Report r;
    sandboxChecks(r, 1000, host);
    // Stops the test on a wrong count, because the loop below indexes r.Checks by the expected
    // size.
    ASSERT_EQ(r.Checks.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(r.Checks[i].OK, c.want[i].OK) << c.name << " #" << i;
      EXPECT_EQ(r.Checks[i].Msg, c.want[i].Msg) << c.name << " #" << i;
    }
    EXPECT_EQ(fake.calls.size(), c.calls) << c.name;
    // The writable root is judged only after a probe that ran, so the rows that end earlier must
    // leave no warning, although their host has the same judge.
    if (c.name == "probe runs")
      EXPECT_EQ(r.Warnings, std::vector<std::string>{"no overlay here \u2014 runs without it are not affected"});
    else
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

// Lines go in untrimmed, so the pattern has to skip leading spaces itself. With uid 1000, "0 10000
// 1" matches as far as "0 1000" and then finds a 0 where a space must follow; "00 1000 1" fails in
// the same way after its first 0.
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

// The programs of the compressed formats, as the host gives them.
const std::vector<Tool> formatTools = {
    {"gzip", ".tar.gz archives cannot be unpacked (nor gzip layers, without igzip or pigz)"},
    {"zstd", ".tar.zst images cannot be unpacked"}};

// A missing tar fails the one check but does not end the function, so the last row still collects
// its warnings: first the formats in the order of formatTools, then skopeo.
TEST(ToolChecks, Presence) {
  const std::string noZstd = "zstd is not installed \u2014 .tar.zst images cannot be unpacked";
  const std::string noGzip =
      "gzip is not installed \u2014 .tar.gz archives cannot be unpacked (nor gzip layers, without igzip or pigz)";
  const std::string noSkopeo =
      "skopeo is not installed \u2014 images cannot be loaded from registries or other tools' stores";
  struct Case {
    std::vector<std::string> programs;
    bool ok;
    std::string msg;
    std::vector<std::string> warnings;
  } cases[] = {
      {{"tar", "zstd", "gzip", "skopeo"}, true, "tar is available", {}},
      {{"tar", "gzip", "skopeo"}, true, "tar is available", {noZstd}},
      {{"tar", "zstd", "skopeo"}, true, "tar is available", {noGzip}},
      {{"tar", "zstd", "gzip"}, true, "tar is available", {noSkopeo}},
      {{"zstd", "gzip", "skopeo"}, false, "tar is not installed \u2014 required to unpack images", {}},
      {{}, false, "tar is not installed \u2014 required to unpack images", {noGzip, noZstd, noSkopeo}},
  };
  for (const Case& c : cases) {
    FakePath path(c.programs);
    Report r;
    toolChecks(r, path.dir(), formatTools);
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
  // Has no zstd, so the directory of that name in the first entry is the only candidate, and the
  // single warning expected below is for zstd. The tar here is the one that makes the check pass.
  FakePath second({"tar", "gzip", "skopeo"});
  Report r;
  toolChecks(r, first.dir() + ":" + second.dir(), formatTools);
  ASSERT_EQ(r.Checks.size(), 1u);
  EXPECT_TRUE(r.Checks[0].OK);
  EXPECT_EQ(r.Warnings.size(), 1u);
}

// The store's images directory, or where it will be made; a store that
// cannot be resolved is not looked at.
TEST(StoreChecks, WhereTheImagesAreOrWillBe) {
  sys::TempDir t;
  Report none;
  storeChecks(none, "");
  EXPECT_TRUE(none.Checks.empty() && none.Warnings.empty());

  Report fresh;
  // None of not/made/yet/images exists, so the search climbs parent by parent to the temporary
  // directory, which is the path the message names.
  storeChecks(fresh, t / "not/made/yet");
  ASSERT_EQ(fresh.Checks.size(), 1u);
  EXPECT_TRUE(fresh.Checks[0].OK);
  EXPECT_EQ(fresh.Checks[0].Msg, "the store's filesystem lets commands start (" + t.path() + ")");
  EXPECT_TRUE(fresh.Warnings.empty());

  ASSERT_TRUE(sys::MkdirAll(t / "store/images"));
  Report made;
  storeChecks(made, t / "store");
  // With the images directory in place the search stops at once and names it, not a parent.
  EXPECT_EQ(made.Checks[0].Msg, "the store's filesystem lets commands start (" + t / "store/images" + ")");

  if (::geteuid() == 0) return;  // permissions hold root back from nothing
  ::chmod((t / "store/images").c_str(), 0555);
  Report locked;
  storeChecks(locked, t / "store");
  ::chmod((t / "store/images").c_str(), 0755);
  // Mode 0555 takes away writing only. The check is about noexec, so it still passes, and the lack
  // of write permission shows up as a warning.
  EXPECT_TRUE(locked.Checks[0].OK);
  EXPECT_EQ(locked.Warnings, std::vector<std::string>{"the store is not writable for you (" + t / "store/images" +
                                                      ") \u2014 load cannot import images into it"});
}

}  // namespace
}  // namespace doctor
