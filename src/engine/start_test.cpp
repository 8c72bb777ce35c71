#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/start_watch.h"
#include "sys/fd.h"
#include "sys/tempdir_test.h"

namespace engine {
namespace {

// The start program as bwrap runs it, without bwrap: with its descriptors
// and an environment of only PATH (none when empty), as the program itself
// at /proc/self/fd/4. A cross-built tree runs it under the emulator its
// tests run under, KESTRUNE_TEST_EMULATOR; the command it starts is the
// host's own.
class StartProgram : public ::testing::Test {
 protected:
  struct Ran {
    Outcome outcome;
    std::string out, err;
  };

  sys::Result<Ran> run(const std::string& path, const std::vector<std::string>& command) {
    sys::Fd out(::open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    sys::Fd err(::open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    auto watch = StartWatch::Prepare(err.get());
    if (!watch) return sys::Fail(watch.error());
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    if (!path.empty()) argv.push_back("PATH=" + path);
    if (const std::string emulator = KESTRUNE_TEST_EMULATOR; !emulator.empty()) argv.push_back(emulator);
    argv.push_back(startProgramPath("/proc"));
    argv.insert(argv.end(), command.begin(), command.end());
    auto pid = sys::Spawn(argv, sys::Stdio{-1, out.get(), watch->BwrapStderr()}, watch->Passed());
    if (!pid) return sys::Fail(pid.error());
    auto status = watch->Await(*pid);
    if (!status) return sys::Fail(status.error());
    auto outcome = watch->Judge(*status, command.empty() ? "" : command[0]);
    if (!outcome) return sys::Fail(outcome.error());
    return Ran{*outcome, read("out"), read("err")};
  }

  std::string read(const std::string& name) {
    std::stringstream ss;
    ss << std::ifstream(dir_ + "/" + name).rdbuf();
    return ss.str();
  }

  void file(const std::string& name, const std::string& content, mode_t mode) {
    std::ofstream(dir_ + "/" + name) << content;
    ::chmod((dir_ + "/" + name).c_str(), mode);
  }

  sys::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

// What it reports and what the command gets, for each way a start goes.
TEST_F(StartProgram, StartsTheCommandAsExecvpWouldAndReportsWhyNot) {
  ASSERT_EQ(::mkdir((dir_ + "/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ + "/b").c_str(), 0755), 0);
  file("a/tool", "#!/bin/sh\necho not runnable\n", 0644);
  file("b/tool", "#!/bin/sh\necho tool from b\n", 0755);
  file("b/bare", "echo run by the shell \"$0\"\n", 0755);  // no "#!": the kernel cannot run it
  const std::string ab = dir_ + "/a:" + dir_ + "/b";
  const std::string notFound = "command not found in the sandbox: ";
  struct Case {
    std::string path;
    std::vector<std::string> command;
    int status;
    std::string notStarted = "", out = "", err = "";
  } cases[] = {
      {"/usr/bin:/bin", {"sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "", "out\n", "err\n"},
      // The command's standard error is the one meant for it, not bwrap's,
      // and it holds none of the program's descriptors.
      {"/usr/bin:/bin",
       {"sh", "-c", "readlink /proc/self/fd/2; ls /proc/self/fd/4 /proc/self/fd/5 /proc/self/fd/6 2>/dev/null; true"},
       0,
       "",
       dir_ + "/err\n"},
      // Without PATH, the C library's default.
      {"", {"sh", "-c", "echo found"}, 0, "", "found\n"},
      // The search goes on past a file that cannot be run.
      {ab, {"tool"}, 0, "", "tool from b\n"},
      {dir_ + "/a", {"tool"}, 126, "command \"tool\" cannot be run in the sandbox: permission denied"},
      {ab, {"bare"}, 0, "", "run by the shell " + dir_ + "/b/bare\n"},
      {ab, {dir_ + "/b/tool"}, 0, "", "tool from b\n"},
      {ab, {"kestrune-test-no-such-command"}, 127, notFound + "\"kestrune-test-no-such-command\""},
      {ab, {dir_ + "/nowhere/tool"}, 127, notFound + "\"" + dir_ + "/nowhere/tool\""},
      {ab, {""}, 127, notFound + "\"\""},
      {ab,
       {std::string(256, 'x')},
       126,
       "command \"" + std::string(256, 'x') + "\" cannot be run in the sandbox: file name too long"},
      {ab, {}, 126, "command \"\" cannot be run in the sandbox: invalid argument"},
  };
  for (const Case& c : cases) {
    std::string label = c.path.empty() ? "no PATH:" : "PATH=" + c.path;
    for (const std::string& word : c.command) label.append(" ").append(word, 0, 40);
    auto ran = run(c.path, c.command);
    ASSERT_TRUE(ran) << label << ": " << ran.error().Message();
    EXPECT_EQ(ran->outcome.status, c.status) << label;
    EXPECT_EQ(ran->outcome.notStarted ? ran->outcome.notStarted->Message() : "", c.notStarted) << label;
    EXPECT_EQ(ran->out, c.out) << label;
    EXPECT_EQ(ran->err, c.err) << label;
  }
}

}  // namespace
}  // namespace engine
