#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/internal.h"
#include "engine/terminal.h"
#include "sys/fd.h"
#include "sys/fs.h"
#include "sys/tempdir_test.h"

namespace engine {
namespace {

// A root filesystem and two stand-ins for bwrap: "passthrough" runs what
// follows "--" (the start program, then the command) on the host, "args"
// prints its arguments one per line and reports a start as the start
// program would. The stand-ins write into files of the test, handed over as
// descriptors.
class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sys::MkdirAll(dir_ + "/rootfs"));
    script("passthrough", "while [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n");
    script("args", "for a; do printf '%s\\n' \"$a\"; done\nprintf S >&6\n");
  }

  void script(const std::string& name, const std::string& body) {
    std::ofstream(dir_ + "/" + name) << "#!/bin/sh\n" << body;
    ::chmod((dir_ + "/" + name).c_str(), 0755);
  }

  sys::Fd file(const std::string& name, int flags) {
    return sys::Fd(::open((dir_ + "/" + name).c_str(), flags | O_CLOEXEC, 0644));
  }
  std::string read(const std::string& name) {
    std::stringstream ss;
    ss << std::ifstream(dir_ + "/" + name).rdbuf();
    return ss.str();
  }

  // Runs `program` with its output and error in the files "out" and "err"
  // and the given input (-1: the default).
  sys::Result<Outcome> outcome(const std::string& program, const RunSpec& spec, int in = -1) {
    sys::Fd out = file("out", O_WRONLY | O_CREAT | O_TRUNC);
    sys::Fd err = file("err", O_WRONLY | O_CREAT | O_TRUNC);
    Bwrap b;
    b.Path = dir_ + "/" + program;
    return runWith(b, spec, sys::Stdio{in, out.get(), err.get()});
  }
  // The same, for a command that started: its status.
  sys::Result<int> run(const std::string& program, const RunSpec& spec, int in = -1) {
    auto ended = outcome(program, spec, in);
    if (!ended) return sys::Fail(ended.error());
    EXPECT_FALSE(ended->notStarted) << ended->notStarted->Message();
    return ended->status;
  }

  RunSpec spec(std::vector<std::string> command) { return RunSpec{dir_ + "/rootfs", {}, {}, "", std::move(command)}; }

  sys::TempDir tmp_;
  const std::string dir_ = tmp_.path();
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
  };
  for (const Case& c : cases) {
    auto status = run("passthrough", spec({"/bin/sh", "-c", c.script}));
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(*status, c.status) << c.script;
    EXPECT_EQ(read("out"), c.out) << c.script;
    EXPECT_EQ(read("err"), c.err) << c.script;
  }
}

TEST_F(Launch, GivenInput) {
  std::ofstream(dir_ + "/input") << "from a file\n";
  sys::Fd in = file("input", O_RDONLY);
  auto status = run("passthrough", spec({"/bin/cat"}), in.get());
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(read("out"), "from a file\n");
}

TEST_F(Launch, InteractiveRunReadsOurInput) {
  std::ofstream(dir_ + "/typed") << "typed\n";
  sys::Fd typed = file("typed", O_RDONLY);
  int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 10);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(typed.get(), 0), 0);
  sys::Fd out = file("out", O_WRONLY | O_CREAT | O_TRUNC);
  Bwrap b;
  b.Path = dir_ + "/passthrough";
  b.Interactive = true;
  auto status = runWith(b, spec({"/bin/cat"}), sys::Stdio{0, out.get(), -1});
  b.Interactive = false;
  auto plain = runWith(b, spec({"/bin/sh", "-c", "cat; echo eof"}), sys::Stdio{-1, out.get(), -1});
  ASSERT_TRUE(status && plain);
  EXPECT_FALSE(status->notStarted || plain->notStarted);
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_EQ(read("out"), "typed\neof\n");
}

// bwrap gets the filter and the start program's three descriptors, and no
// other descriptor of ours.
TEST_F(Launch, BwrapGetsOnlyTheStandardStreamsTheFilterTheStartsDescriptorsAndTheRoot) {
  script("fds", "cat <&3 >\"$0.filter\"\nprintf S >&6\nexec ls -l /proc/self/fd/\n");
  sys::Fd stray(::open("/dev/null", O_RDONLY));  // not close-on-exec
  auto status = run("fds", spec({"sh"}));
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, 0) << read("err");
  EXPECT_EQ(read("fds.filter"), seccompFilter());
  std::vector<std::string> fds;
  std::string root;
  std::istringstream listing(read("out"));
  for (std::string line; std::getline(listing, line);) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos || line.compare(arrow + 4, 6, "/proc/") == 0) continue;
    fds.push_back(line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1));
    if (fds.back() == "8") root = line.substr(arrow + 4);
  }
  EXPECT_THAT(fds, ::testing::ElementsAre("0", "1", "2", "3", "4", "5", "6", "8")) << read("out");
  // The image's root, which the vector binds from that descriptor.
  EXPECT_EQ(root, dir_ + "/rootfs") << read("out");
}

// An output that is a terminal reaches it through a private terminal, to
// the last byte, and both outputs on one terminal keep their order.
TEST_F(Launch, TerminalOutputGoesThroughAPrivateTerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::string shown;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) shown.append(buf, static_cast<size_t>(n));
  });
  Bwrap b;
  b.Path = dir_ + "/passthrough";
  std::string script = "tty <&1; head -c 300000 /dev/zero | tr '\\0' x; echo; echo err >&2; exit 3";
  auto status = runWith(b, spec({"/bin/sh", "-c", script}), sys::Stdio{-1, slave, slave});
  std::string ours = ::ttyname(slave);
  ::close(slave);  // the reader sees the end once nobody holds the terminal
  reader.join();
  ::close(master);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->status, 3);
  std::erase(shown, '\r');  // the test's terminal turns each line feed into two bytes
  size_t nl = shown.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(shown.starts_with("/dev/pts/")) << shown.substr(0, nl);
  EXPECT_NE(shown.substr(0, nl), ours);
  EXPECT_EQ(shown.substr(nl + 1), std::string(300000, 'x') + "\nerr\n");
}

TEST(SandboxPid, FromTheStatusRecord) {
  struct Case {
    std::string_view record;
    pid_t pid;
  } cases[] = {
      {"{ \"child-pid\": 4242, \"mnt-namespace\": 4026532193 }\n", 4242},
      {"{\n    \"child-pid\": 17,\n", 17},
      {"{ \"child-pid\": 42", -1},  // more digits may follow
      {"{ \"exit-code\": 3 }\n", -1},
      {"{ \"child-pid\": 0 }\n", -1},
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(sandboxPid(c.record), c.pid) << c.record;
}

TEST_F(Launch, VectorCarriesResolvedDestinations) {
  ASSERT_EQ(::symlink("/oldroot/elsewhere", (dir_ + "/rootfs/mnt").c_str()), 0);
  RunSpec s = spec({"sh"});
  s.Mounts = {{MountMode::Tmpfs, "", "/mnt/x"}, {MountMode::Tmpfs, "", "/plain//y/"}};
  auto status = run("args", s);
  ASSERT_TRUE(status) << status.error().Message();
  std::string out = read("out");
  EXPECT_THAT(out, ::testing::HasSubstr("\n--tmpfs\n/oldroot/elsewhere/x\n--tmpfs\n/plain//y/\n--clearenv\n"));
  EXPECT_TRUE(out.starts_with("--unshare-user\n")) << out;
}

// Whether the command started decides: a sandbox that bwrap could not set
// up is an error in our words, with bwrap's reason, and bwrap's own lines
// reach nobody; a command that could not be started is 127 or 126.
TEST_F(Launch, SandboxThatNeverStarted) {
  std::ofstream(dir_ + "/plain") << "not a program\n";
  struct Case {
    std::string label, bwrap;
    std::vector<std::string> command;
    std::string error;  // of the run; empty when the sandbox was set up
    int status;
    std::string why, err;
  } cases[] = {
      {"bwrap explains",
       "echo 'bwrap: Can'\\''t mount proc on /newroot/proc: Operation not permitted' >&2; exit 1",
       {"sh"},
       "the sandbox could not be set up: \"Can't mount proc on /newroot/proc: Operation not permitted\"",
       0,
       "",
       ""},
      {"two lines, one quoted",
       "printf 'bwrap: first\\nbwrap: \\033[2Jsecond\\n' >&2; exit 1",
       {"sh"},
       "the sandbox could not be set up: \"first; \\x1b[2Jsecond\"",
       0,
       "",
       ""},
      {"silent",
       "exit 1",
       {"sh"},
       "the sandbox could not be set up: bwrap ended with exit status 1 and gave no reason",
       0,
       "",
       ""},
      {"killed",
       "kill -KILL $$",
       {"sh"},
       "the sandbox could not be set up: bwrap ended with signal: killed and gave no reason",
       0,
       "",
       ""},
      {"nothing at all",
       "exit 0",
       {"sh"},
       "the sandbox could not be set up: bwrap ended without starting the command",
       0,
       "",
       ""},
      {"not found by name",
       "",
       {"kestrune-test-no-such-command"},
       "",
       127,
       "command not found in the sandbox: \"kestrune-test-no-such-command\"",
       ""},
      {"not found at its path",
       "",
       {dir_ + "/nowhere/x"},
       "",
       127,
       "command not found in the sandbox: \"" + dir_ + "/nowhere/x\"",
       ""},
      {"not executable",
       "",
       {dir_ + "/plain"},
       "",
       126,
       "command \"" + dir_ + "/plain\" cannot be run in the sandbox: permission denied",
       ""},
      {"a flood of complaint",
       "head -c 1000000 /dev/zero | tr '\\0' x >&2; exit 1",
       {"sh"},
       "the sandbox could not be set up: \"" + std::string(16 << 10, 'x') + "\"",
       0,
       "",
       ""},
      {"said something and started",
       "echo 'bwrap: a warning' >&2",
       {"/bin/sh", "-c", "echo own >&2; exit 4"},
       "",
       4,
       "",
       "own\nbwrap: a warning\n"},
  };
  for (const Case& c : cases) {
    script("standin", c.bwrap + "\nwhile [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n");
    auto ended = outcome("standin", spec(c.command));
    if (!c.error.empty()) {
      ASSERT_FALSE(ended) << c.label;
      EXPECT_EQ(ended.error().Message(), c.error) << c.label;
      EXPECT_EQ(read("err"), "") << c.label;
      continue;
    }
    ASSERT_TRUE(ended) << c.label << ": " << ended.error().Message();
    EXPECT_EQ(ended->status, c.status) << c.label;
    EXPECT_EQ(ended->notStarted ? ended->notStarted->Message() : "", c.why) << c.label;
    // What bwrap said before the start is passed on as it comes, while the
    // command writes to the same stream itself: the lines may come in
    // either order.
    auto lines = [](const std::string& text) {
      std::vector<std::string> all;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) all.push_back(line);
      std::sort(all.begin(), all.end());
      return all;
    };
    EXPECT_EQ(lines(read("err")), lines(c.err)) << c.label;
  }
}

// A bwrap that did not set the sandbox up is asked for its version, and for
// its --help when the version alone does not settle it; one too old for the
// vector gets kestrune's line instead of its complaint. A run that works
// never asks.
TEST_F(Launch, BwrapTooOldForTheVector) {
  const std::string asked = dir_ + "/asked";
  // The --help of a release that has every option the vector passes here.
  const std::string fullHelp =
      "usage: bwrap [OPTIONS...] [--] COMMAND [ARGS...]\n"
      "    --unshare-user --unshare-pid --die-with-parent --uid UID --gid GID\n"
      "    --ro-bind SRC DEST --ro-bind-fd FD DEST --proc DEST --dev DEST --tmpfs DEST --clearenv\n"
      "    --setenv VAR VALUE --chdir DIR --cap-drop CAP --seccomp FD\n";
  struct Case {
    std::string label, version, help, fails;
    std::string error;  // empty: the run went on
  } cases[] = {
      {"too old", "bubblewrap 0.4.1", "usage: bwrap\n    --unshare-user\n    --bind SRC DEST\n",
       "Unknown option --clearenv",
       "bwrap 0.4.1 is too old: kestrune needs bubblewrap " + std::string(OldestBwrap) + " or later"},
      {"older, with every option it is given", "bubblewrap 0.8.0", fullHelp, "No such directory /x",
       "the sandbox could not be set up: \"No such directory /x\""},
      {"older, help lacks an option with a dash more", "bubblewrap 0.8.0",
       "--unshare-user-try --clearenv-x --ro-bind-try", "Unknown option --unshare-user",
       "bwrap 0.8.0 is too old: kestrune needs bubblewrap " + std::string(OldestBwrap) + " or later"},
      {"new enough", "bubblewrap 0.12.0", "", "Destination is not a file /etc",
       "the sandbox could not be set up: \"Destination is not a file /etc\""},
      {"no version to be read", "bubblewrap, built from git", "", "No permissions",
       "the sandbox could not be set up: \"No permissions\""},
      {"started", "bubblewrap 0.4.1", "", "", ""},
  };
  for (const Case& c : cases) {
    ::unlink(asked.c_str());
    const std::string fail = c.fails.empty() ? "" : "echo 'bwrap: " + c.fails + "' >&2; exit 1\n";
    script("standin", "case $1 in --version|--help) echo \"$1\" >> '" + asked +
                          "';; esac\n"
                          "[ \"$1\" = --version ] && { echo '" +
                          c.version +
                          "'; exit 0; }\n"
                          "[ \"$1\" = --help ] && { printf '" +
                          c.help + "'; exit 0; }\n" + fail +
                          "while [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n");
    auto ended = outcome("standin", spec({"/bin/sh", "-c", "exit 0"}));
    if (c.error.empty()) {
      ASSERT_TRUE(ended) << c.label << ": " << ended.error().Message();
      EXPECT_EQ(ended->status, 0) << c.label;
      EXPECT_FALSE(sys::Lstat(asked).has_value()) << c.label << ": " << read("asked");
      continue;
    }
    ASSERT_FALSE(ended) << c.label;
    EXPECT_EQ(ended.error().Message(), c.error) << c.label;
    EXPECT_EQ(read("err"), "") << c.label;
    // The version first; the help only for a release older than the oldest.
    const bool older = c.version.find("0.12.0") == std::string::npos && c.version.find("git") == std::string::npos;
    EXPECT_EQ(read("asked"), older ? "--version\n--help\n" : "--version\n") << c.label;
  }
}

// What bwrap said is all there once bwrap has ended: a process that holds
// bwrap's standard error after that (the sandbox's first one while the
// kernel takes it down) is not waited for.
TEST_F(Launch, EndsWithBwrapNotWithWhoElseHoldsItsError) {
  script("standin",
         "[ \"$1\" = --version ] && exit 1\n"
         "echo 'bwrap: Can'\\''t find source path /x: No such file or directory' >&2\n"
         "sleep 30 >/dev/null &\necho $! >'" +
             dir_ + "/holder'\nexit 1\n");
  auto ended = outcome("standin", spec({"sh"}));
  const pid_t holder = std::atoi(read("holder").c_str());
  ASSERT_GT(holder, 0);
  EXPECT_EQ(::kill(holder, 0), 0) << "the run waited for the holder to end";
  ::kill(holder, SIGKILL);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Message(),
            "the sandbox could not be set up: \"Can't find source path /x: No such file or directory\"");
}

// What reaches bwrap's standard error once the sandbox is set up (the
// command can write there through /proc/1/fd/2; here through a descriptor
// the stand-in keeps for it) is passed on as it comes, all of it, not
// gathered until the end.
TEST_F(Launch, WhatBwrapSaysOnceSetUpIsPassedOnAsItComes) {
  script("standin", "exec 9>&2\nwhile [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n");
  const std::string go = dir_ + "/go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  const size_t flood = size_t{1} << 20;
  sys::Result<Outcome> ended = sys::Fail("not run");
  std::thread run([&] {
    ended = outcome("standin", spec({"/bin/sh", "-c",
                                     "head -c " + std::to_string(flood) + " /dev/zero >&9; echo late >&9; read x <" +
                                         go + "; exit 3"}));
  });
  struct stat st {};
  for (int i = 0; i < 3000 && (::stat((dir_ + "/err").c_str(), &st) != 0 || size_t(st.st_size) < flood + 5); ++i)
    ::usleep(10000);
  EXPECT_EQ(size_t(st.st_size), flood + 5) << "not passed on while the command runs";
  {
    sys::Fd release(::open(go.c_str(), O_WRONLY | O_CLOEXEC));
    sys::WriteAll(release.get(), "\n");
  }
  run.join();
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_EQ(ended->status, 3);
  const std::string err = read("err");
  EXPECT_EQ(err, std::string(flood, '\0') + "late\n");
}

TEST_F(Launch, Failures) {
  Bwrap missing;
  missing.Path = "kestrune-test-no-such-bwrap";
  RunSpec s = spec({"sh"});
  s.Mounts = {{MountMode::Tmpfs, "", "/made"}};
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
  status = missing.Run(RunSpec{dir_ + "/rootfs2", {{MountMode::Tmpfs, "", "rel"}}, {}, "", {"sh"}});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "mount destination must be an absolute path: rel");
  EXPECT_NE(::stat((dir_ + "/rootfs2").c_str(), &st), 0);
}

}  // namespace
}  // namespace engine
