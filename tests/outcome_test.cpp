// What a run's status means, against the real bwrap: 125 and one line of
// kestrune's when the sandbox could not be set up, 127 or 126 and one line
// when the command is not there or cannot be run, and otherwise the
// command's own status, whatever it is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using harness::Exec;
using harness::Invocation;
using harness::Outcome;
using harness::Q;
using harness::TempDir;

namespace {

class Outcomes : public harness::DemoStore {
 protected:
  std::string rootfs(const std::string& image) { return home() + "/images/" + image + "/rootfs"; }
  // An image like demo whose entry `path` is replaced by a file holding
  // "x", or by a named pipe.
  enum Spoil { ByFile, ByFifo };
  void spoiled(const std::string& image, const std::string& path, Spoil by) {
    ASSERT_TRUE(harness::MakeImage(home(), image));
    const std::string at = rootfs(image) + "/" + path;
    ASSERT_TRUE(harness::RemoveTree(at));
    if (by == ByFile)
      harness::WriteFile(at, "x\n");
    else
      ASSERT_TRUE(harness::MakeNode(at, S_IFIFO | 0644));
  }
  Outcome run(std::vector<std::string> args) { return Exec(inv(std::move(args))); }
};

// One line: kestrune's, and nothing of bwrap's besides it.
void expectOneLine(const Outcome& o, int status, const std::string& begins, const std::string& label) {
  EXPECT_EQ(o.status, status) << label << "\n" << o.err;
  EXPECT_EQ(o.out, "") << label;
  EXPECT_TRUE(o.err.starts_with("kestrune: " + begins)) << label << "\n" << o.err;
  EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << label << "\n" << o.err;
  EXPECT_EQ(o.err.find("bwrap:"), std::string::npos) << label << "\n" << o.err;
}

// bwrap's own words change from release to release: kestrune's words, with
// bwrap's reason carried after them, quoted, on the one line.
void expectSetUpFailure(const Outcome& o, const std::string& label) {
  expectOneLine(o, 125, "the sandbox could not be set up: \"", label);
  EXPECT_TRUE(o.err.ends_with("\"\n")) << label << "\n" << o.err;
  EXPECT_GT(o.err.size(), std::string("kestrune: the sandbox could not be set up: \"\"\n").size()) << label;
}

TEST_F(Outcomes, SandboxThatCannotBeSetUp) {
  harness::WriteFile(t_ / "file", "a file\n");
  spoiled("procfile", "proc", ByFile);
  spoiled("tmpfifo", "tmp", ByFifo);
  spoiled("devfile", "dev", ByFile);
  struct Case {
    std::vector<std::string> args;
    std::string begins;  // empty: bwrap's reason, carried
  } cases[] = {
      {{"-v", t_ / "file:/etc", "demo", "true"}, ""},
      {{"procfile", "true"}, "the sandbox could not be set up: "},
      {{"tmpfifo", "true"}, "the sandbox could not be set up: "},
      {{"devfile", "true"}, "the sandbox could not be set up: "},
      {{"-w", "/nonexistent", "demo", "true"}, ""},
      {{"-e", "", "demo", "true"}, "invalid value \"\" for flag -e: environment variable name must not be empty"},
      {{"-e", "=x", "demo", "true"}, "invalid value \"=x\" for flag -e: environment variable name must not be empty"},
  };
  for (const Case& c : cases) {
    const std::string label = c.args[c.args.size() - 2] + " " + c.args.back();
    Outcome o = run(c.args);
    if (c.begins.empty())
      expectSetUpFailure(o, label);
    else
      expectOneLine(o, 125, c.begins, label);
  }
}

// Stand-ins for bwrap, whose words are known: what one says where the kernel
// gives unprivileged users no user namespace, and releases too old for the
// vector, which refuse an option of it. Only a release older than the
// oldest that has every option, and without the one it refused, gets
// kestrune's line naming both versions.
TEST_F(Outcomes, BwrapsThatCannotSetTheSandboxUp) {
  const std::string noUserns =
      "No permissions to creating new namespace, likely because the kernel does not allow non-privileged user "
      "namespaces.";
  const std::string tooOld = " is too old: kestrune needs bubblewrap 0.10.0 or later\n";
  // The --help of a release with every option of the vector but `missing`.
  auto help = [](const std::string& missing) {
    std::string line = "printf '    %s\\n' --unshare-user --unshare-pid --die-with-parent --uid --gid --ro-bind";
    for (const char* o :
         {"--ro-bind-fd", "--symlink", "--bind", "--dev-bind", "--proc", "--dev", "--tmpfs", "--dir", "--remount-ro",
          "--clearenv", "--setenv", "--chdir", "--cap-drop", "--new-session", "--json-status-fd", "--seccomp"})
      if (o != missing) line += std::string(" ") + o;
    return line;
  };
  struct Case {
    std::string label, version, help, refused, err;
  } cases[] = {
      {"no user namespaces", "bubblewrap 0.8.0", help(""), "",
       "kestrune: the sandbox could not be set up: \"" + noUserns + "\"\n"},
      {"0.4.1", "bubblewrap 0.4.1", help("--clearenv"), "--clearenv", "kestrune: bwrap 0.4.1" + tooOld},
      {"0.4.1, help unreadable", "bubblewrap 0.4.1", "exit 1", "--clearenv", "kestrune: bwrap 0.4.1" + tooOld},
      // Every run hands bwrap the image's root with --ro-bind-fd.
      {"0.8.0 without --ro-bind-fd", "bubblewrap 0.8.0", help("--ro-bind-fd"), "--ro-bind-fd",
       "kestrune: bwrap 0.8.0" + tooOld},
      // An option the vector does not pass here, and backports, are no reason.
      {"0.8.0 without --dir", "bubblewrap 0.8.0", help("--dir"), "",
       "kestrune: the sandbox could not be set up: \"" + noUserns + "\"\n"},
      {"0.4.1 with everything backported", "bubblewrap 0.4.1", help(""), "",
       "kestrune: the sandbox could not be set up: \"" + noUserns + "\"\n"},
      {"new, refusing anyway", "bubblewrap 0.12.0", help("--clearenv"), "--clearenv",
       "kestrune: the sandbox could not be set up: \"Unknown option --clearenv\"\n"},
  };
  for (const Case& c : cases) {
    TempDir fake;
    const std::string refuse = c.refused.empty()
                                   ? "echo 'bwrap: " + noUserns + "' >&2; exit 1\n"
                                   : "for a; do [ \"$a\" = " + c.refused + " ] && { echo 'bwrap: Unknown option " +
                                         c.refused + "' >&2; exit 1; }; done\n";
    harness::WriteFile(fake / "bwrap",
                       "#!/bin/sh\ncase $1 in --version) echo '" + c.version + "'; exit 0;; --help) " + c.help +
                           "; exit 0;; esac\n" + refuse + "exit 1\n",
                       0755);
    Invocation i = inv({"demo", "true"});
    i.env.path = harness::PathWith(fake.path());
    Outcome o = Exec(i);
    EXPECT_EQ(o.err, c.err) << c.label;
    EXPECT_EQ(o.status, 125) << c.label;
    EXPECT_EQ(o.out, "") << c.label;
  }
}

TEST_F(Outcomes, TheCommandsOwnStatusPassesThrough) {
  struct Case {
    std::string script;
    int status;
  } cases[] = {
      {"exit 0", 0},
      {"exit 1", 1},
      {"exit 2", 2},
      {"exit 125", 125},
      {"exit 126", 126},
      {"exit 127", 127},
      {"kill -KILL $$", 128 + 9},
      {"kill -TERM $$", 128 + 15},
  };
  for (const Case& c : cases) {
    Outcome o = run({"demo", "sh", "-c", "echo out; echo err >&2; " + c.script});
    EXPECT_EQ(o.status, c.status) << c.script;
    EXPECT_EQ(o.out, "out\n") << c.script;
    EXPECT_EQ(o.err, "err\n") << c.script;
  }
}

// Not there: 127; there but not runnable: 126; in the image, in a bind and
// in a tmpfs alike, by name through the sandbox's PATH or by path.
TEST_F(Outcomes, MissingAndUnrunnableCommands) {
  const std::string tools = t_ / "tools";
  ASSERT_TRUE(harness::MakeDirs(tools));
  harness::WriteFile(tools + "/run-me", "#!/bin/sh\necho bound tool\n", 0755);
  harness::WriteFile(tools + "/plain", "text\n");
  ASSERT_TRUE(harness::MakeDirs(rootfs("demo") + "/usr/bin"));
  harness::WriteFile(rootfs("demo") + "/etc/plain", "text\n");
  harness::WriteFile(rootfs("demo") + "/usr/bin/plain-tool", "text\n");
  const std::string bind = tools + ":/opt/tools";
  const std::string notFound = "command not found in the sandbox: ";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // after "kestrune: "; empty: the command ran
    std::string out = "";
  } cases[] = {
      {{"demo", "no-such-command"}, 127, notFound + "\"no-such-command\""},
      {{"demo", "/bin/no-such-command"}, 127, notFound + "\"/bin/no-such-command\""},
      {{"demo", "/no/such/dir/x"}, 127, notFound + "\"/no/such/dir/x\""},
      {{"demo", "/etc/plain"}, 126, "command \"/etc/plain\" cannot be run in the sandbox: permission denied"},
      {{"demo", "/etc"}, 126, "command \"/etc\" cannot be run in the sandbox: permission denied"},
      {{"demo", "plain-tool"}, 126, "command \"plain-tool\" cannot be run in the sandbox: permission denied"},
      {{"-v", bind, "demo", "/opt/tools/missing"}, 127, notFound + "\"/opt/tools/missing\""},
      {{"-v", bind, "demo", "/opt/tools/plain"},
       126,
       "command \"/opt/tools/plain\" cannot be run in the sandbox: permission denied"},
      {{"-v", bind, "demo", "run-me"}, 127, notFound + "\"run-me\""},
      // The sandbox's PATH is the final environment's, -e included.
      {{"-v", bind, "-e", "PATH=/opt/tools:/bin", "demo", "run-me"}, 0, "", "bound tool\n"},
      {{"-v", bind, "-e", "PATH=/opt/tools", "demo", "plain"},
       126,
       "command \"plain\" cannot be run in the sandbox: permission denied"},
      {{"--tmpfs", "/scratch", "demo", "/scratch/x"}, 127, notFound + "\"/scratch/x\""},
      {{"--tmpfs", "/scratch", "-e", "PATH=/scratch", "demo", "sh"}, 127, notFound + "\"sh\""},
      {{"--tmpfs", "/scratch", "demo", "/scratch"},
       126,
       "command \"/scratch\" cannot be run in the sandbox: permission denied"},
  };
  for (const Case& c : cases) {
    Outcome o = run(c.args);
    const std::string label = c.args[c.args.size() - 2] + " " + c.args.back();
    if (c.err.empty()) {
      EXPECT_EQ(o.status, c.status) << label << "\n" << o.err;
      EXPECT_EQ(o.out, c.out) << label;
      EXPECT_EQ(o.err, "") << label;
      continue;
    }
    expectOneLine(o, c.status, c.err, label);
    EXPECT_EQ(o.err, "kestrune: " + c.err + "\n") << label;
  }
}

// The command can write into bwrap's standard error through /proc/1/fd/2:
// what it writes there is passed on, all of it, and never held in
// kestrune's memory, however much it is.
TEST_F(Outcomes, WhatReachesBwrapsErrorIsPassedOnNotHeld) {
  Outcome passed = run({"demo", "sh", "-c", "head -c 1048576 /dev/zero | tr '\\0' x >/proc/1/fd/2; echo done"});
  EXPECT_EQ(passed.status, 0);
  EXPECT_EQ(passed.out, "done\n");
  EXPECT_TRUE(passed.err == std::string(size_t{1} << 20, 'x')) << passed.err.size() << " bytes passed on";

  harness::Fifo wrote(t_ / "wrote"), go(t_ / "go");
  Invocation flood = inv({"-v", t_.path() + ":/w", "demo", "sh", "-c",
                          "head -c 536870912 /dev/zero >/proc/1/fd/2; echo wrote >/w/wrote; read x </w/go"});
  // Its pid, for its peak memory; its standard error, the null device.
  std::string line = "echo $$ >" + Q(t_ / "pid") + "; exec " + Q(harness::Binary());
  for (const std::string& a : flood.args) line.append(" ").append(Q(a));
  flood.args = {"-c", line + " 2>/dev/null"};
  Outcome flooded;
  std::thread running([&] { flooded = Exec(flood, "/bin/sh"); });
  const bool written = wrote.ReadLine() == "wrote";
  std::string peak;
  if (written) {
    std::string pid = harness::ReadFile(t_ / "pid");
    pid.pop_back();
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string l; std::getline(status, l);)
      if (l.starts_with("VmHWM:")) peak = l;
  }
  go.Send("go");
  running.join();
  ASSERT_TRUE(written) << flooded.err;
  EXPECT_EQ(flooded.status, 0) << flooded.err;
  ASSERT_FALSE(peak.empty());
  EXPECT_LT(std::stol(peak.substr(6)), 128 << 10) << "kestrune held what passed: " << peak;
}

}  // namespace
