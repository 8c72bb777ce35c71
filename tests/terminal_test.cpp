// The user's terminal while a command from a stranger's image runs, as at an
// interactive shell: bash with job control on a pseudo-terminal that is its
// controlling terminal, the real bwrap, the probe inside. Without -t the
// sandbox gets a private terminal: it cannot read what is typed, take over
// the foreground or spoil the terminal, and the keys that send signals, and
// job control, still work. With -t it gets the user's terminal, and
// kestrune puts back what it changed.
#include <dirent.h>
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "probe_fixture.h"

using harness::Fifo;
using harness::ProbeResults;
using harness::Q;
using harness::Terminal;

namespace {

class TerminalTest : public harness::ProbeTest {
 protected:
  // kestrune run --rm FLAGS, with the test's directory bound at /w, as a
  // word list for the shell.
  std::string kestrune(const std::string& flags) {
    return Q(harness::Binary()) + " run --rm " + flags + " -v " + Q(t_.path()) + ":/w demo ";
  }
  // A script for bash with job control, as at an interactive shell.
  std::vector<std::string> bash(const std::string& script) { return {"/bin/bash", "-c", "set -m; " + script}; }
};

// The state letter of /proc/PID/stat ("T" when stopped), of the first
// process below `ancestor` whose name is `name`; empty when there is none.
std::string stateOfDescendant(int ancestor, const std::string& name) {
  struct Proc {
    int pid, ppid;
    std::string comm, state;
  };
  std::vector<Proc> all;
  DIR* d = opendir("/proc");
  for (struct dirent* e; d && (e = readdir(d));) {
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    Proc p{std::atoi(line.c_str()), 0, line.substr(open + 1, close - open - 1), line.substr(close + 2, 1)};
    p.ppid = std::atoi(line.c_str() + close + 4);
    all.push_back(p);
  }
  if (d) closedir(d);
  for (const Proc& p : all) {
    if (p.comm != name) continue;
    for (int up = p.ppid; up > 1;) {
      if (up == ancestor) return p.state;
      int next = 0;
      for (const Proc& q : all)
        if (q.pid == up) next = q.ppid;
      up = next;
    }
  }
  return "";
}

TEST_F(TerminalTest, TypedInputStaysWithTheCaller) {
  Fifo sync(t_ / "sync");
  // Outside, the probe reads the line: that is what the run must not do.
  {
    Terminal outside({probe_, "steal", sync.path()}, env());
    ASSERT_TRUE(outside.WaitFor("ready\n")) << outside.Output();
    outside.Type("typed-secret\n");
    sync.Send("typed");
    outside.Wait();
    EXPECT_NE(outside.Output().find(" got:typed-secret"), std::string::npos) << outside.Output();
  }
  for (const char* launch : {"%s; ", "%s & wait $!; "}) {
    std::string run = kestrune("") + "/probe steal /w/sync";
    std::string script = launch;
    script.replace(script.find("%s"), 2, run);
    Terminal term(bash(script + "read line; echo \"caller got: $line\""), env());
    ASSERT_TRUE(term.WaitFor("ready\n")) << launch << "\n" << term.Output();
    term.Type("typed-secret\n");
    sync.Send("typed");
    EXPECT_TRUE(term.WaitFor("caller got: typed-secret\n")) << launch << "\n" << term.Output();
    EXPECT_EQ(term.Wait(), 0);
    auto r = ProbeResults(term.Output());
    EXPECT_EQ(r["isatty1"], "1") << term.Output();
    EXPECT_EQ(r["fd0"], "eof") << term.Output();
    for (const char* name : {"fd1", "fd2", "dev-console"}) EXPECT_EQ(r[name], "nothing") << name << term.Output();
    EXPECT_EQ(r["dev-tty-open"], "ENXIO") << term.Output();
    EXPECT_TRUE(term.WaitClosed()) << "a process outlived kestrune";
  }
}

// What the command writes reaches the user's terminal as if written there
// directly: tabs, carriage returns, escape sequences and line ends, each
// processed once, by the user's terminal; standard output and error in the
// order written; also past the few KiB a terminal passes at a time.
TEST_F(TerminalTest, OutputArrivesAsWrittenStraightToTheTerminal) {
  std::string payload = "a\tb\r\nc\n\x1b[31mred\x1b[0m\x07\x1b]0;title\x07 \r\r\n\n\b\x7f";
  for (int i = 0; i < 4000; ++i) payload += "line " + std::to_string(i) + "\t\x1b[1mx\x1b[0m\r\n\n";
  payload += "no line end";
  std::ofstream(t_ / "payload", std::ios::binary) << payload;
  const std::string both = "cat %s/payload; cat %s/payload >&2";
  auto at = [&](const std::string& dir) {
    std::string s = both;
    for (size_t p; (p = s.find("%s")) != std::string::npos;) s.replace(p, 2, dir);
    return s;
  };
  Terminal direct({"/bin/sh", "-c", at(Q(t_.path()))}, env());
  EXPECT_EQ(direct.Wait(), 0);
  EXPECT_TRUE(direct.WaitClosed());
  Terminal run(bash(kestrune("") + "sh -c " + Q(at("/w"))), env());
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_TRUE(run.WaitClosed()) << "a process outlived kestrune";
  ASSERT_GT(direct.Shown().size(), 2 * payload.size());
  EXPECT_TRUE(run.Shown() == direct.Shown())
      << "the run showed " << run.Shown().size() << " bytes, the command alone " << direct.Shown().size();
}

// What the probe tries on every terminal it can reach, in the foreground
// and in the background, with and without -t and -i.
TEST_F(TerminalTest, TerminalIsLeftAsFound) {
  struct Case {
    std::string flags;
    bool background;
  } cases[] = {{"", false}, {"", true}, {"-t", false}, {"-t", true}, {"-i", false}, {"-it", false}};
  for (const Case& c : cases) {
    std::string run = kestrune(c.flags) + "/probe takeover";
    std::string label = c.flags + (c.background ? " in the background" : " in the foreground");
    // The shell waits for a line, so that the state is read before the run.
    Terminal term(bash("read go; " + run + (c.background ? " & wait $!" : "") + "; echo after; read x"), env(), true);
    std::string before = term.State();
    term.Type("go\n");
    ASSERT_TRUE(term.WaitFor("after\n")) << label << "\n" << term.Output();
    EXPECT_EQ(term.State(), before) << label << "\n" << term.Output();
    EXPECT_NE(before.find("discipline 0, exclusive 0, foreground " + std::to_string(term.Pid()) + ","),
              std::string::npos)
        << before;
    for (const auto& [name, result] : ProbeResults(term.Output())) {
      const bool handedOver = c.flags.find('t') != std::string::npos;
      if (name.ends_with("-setd") || name.ends_with("-excl") || (!handedOver && name.ends_with("-spgrp"))) {
        EXPECT_NE(result, "ok") << label << ": " << name;
      }
    }
    term.Type("\n");
    EXPECT_EQ(term.Wait(), 0) << label;
  }
}

// Ctrl-C and Ctrl-\ reach the command as SIGINT and SIGQUIT, whose trap
// decides the status; also when the output goes to a file.
TEST_F(TerminalTest, KeysSignalTheCommand) {
  struct Case {
    std::string key, sig, redirect;
  } cases[] = {{"\x03", "INT", ""}, {"\x1c", "QUIT", ""}, {"\x03", "INT", " >" + Q(t_ / "out")}};
  for (const Case& c : cases) {
    Fifo sync(t_ / "sync");
    std::string inner =
        "trap 'echo trapped-" + c.sig + "; exit 7' " + c.sig + "; echo ready >/w/sync; while :; do sleep 1; done";
    Terminal term(bash(kestrune("") + "sh -c " + Q(inner) + c.redirect + "; echo \"status $?\""), env());
    ASSERT_EQ(sync.ReadLine(), "ready") << c.sig << c.redirect;
    term.Type(c.key);
    EXPECT_TRUE(term.WaitFor("status 7\n")) << c.sig << c.redirect << "\n" << term.Output();
    EXPECT_EQ(term.Wait(), 0);
    std::string trapped = c.redirect.empty() ? term.Output() : harness::ReadFile(t_ / "out");
    EXPECT_NE(trapped.find("trapped-" + c.sig + "\n"), std::string::npos) << trapped;
    EXPECT_TRUE(term.WaitClosed()) << "a process outlived kestrune";
  }
}

// Ctrl-Z stops the command and kestrune, so the shell sees the job stopped;
// fg continues both.
TEST_F(TerminalTest, CtrlZStopsTheJobAndFgContinuesIt) {
  Fifo sync(t_ / "sync");
  Terminal term(bash(kestrune("") + "sh -c 'echo started; read x </w/sync; echo finished'; echo \"stopped $?\";" +
                     " read go; fg; echo \"final $?\""),
                env());
  ASSERT_TRUE(term.WaitFor("started\n")) << term.Output();
  term.Type("\x1a");
  ASSERT_TRUE(term.WaitFor("stopped " + std::to_string(128 + SIGTSTP) + "\n")) << term.Output();
  std::string state;
  for (int i = 0; i < 100 && (state = stateOfDescendant(term.Pid(), "sh")) != "T"; ++i) usleep(50000);
  EXPECT_EQ(state, "T") << "the command is not stopped";
  sync.Send("go");
  term.Type("\n");
  EXPECT_TRUE(term.WaitFor("finished\n")) << term.Output();
  EXPECT_TRUE(term.WaitFor("final 0\n")) << term.Output();
  EXPECT_EQ(term.Wait(), 0);
  EXPECT_TRUE(term.WaitClosed()) << "a process outlived kestrune";
}

// With -i the sandbox gets the user's terminal as its input, which only the
// foreground job may read: a run started in the background, or sent there
// with Ctrl-Z and bg, stops as a program that reads its terminal does
// (SIGTTIN), the lines typed meanwhile go to the shell, and after fg the
// next line reaches the command. So does a command that reads the terminal
// from a session of its own in the sandbox, out of the process group that
// the shell's job control stops (head waits in read, as the shell's read
// does, so that it would take the line typed for the shell).
TEST_F(TerminalTest, InteractiveRunReadsOnlyInTheForeground) {
  const std::string command = "sh -c 'echo reading; read l; echo \"command got: $l\"'";
  const std::string escaped =
      "sh -c 'exec 3<&0; setsid sh -c \"echo reading; l=\\$(head -n 1 <&3); echo command got: \\$l\" & wait'";
  const std::string after = "echo \"waited $?\"; read line; echo \"caller got: $line\"; fg; echo \"final $?\"";
  struct Case {
    std::string label, script;
    bool sentThere;  // started in the foreground, then Ctrl-Z and bg
  } cases[] = {
      {"started in the background", kestrune("-i") + command + " & wait $!; " + after, false},
      {"sent to the background", kestrune("-i") + command + "; echo \"stopped $?\"; bg; wait %1; " + after, true},
      {"sent to the background, read from a session of its own",
       kestrune("-i") + escaped + "; echo \"stopped $?\"; bg; wait %1; " + after, true},
  };
  for (const Case& c : cases) {
    Terminal term(bash(c.script), env());
    if (c.sentThere) {
      ASSERT_TRUE(term.WaitFor("reading\n")) << c.label << "\n" << term.Output();
      term.Type("\x1a");
      ASSERT_TRUE(term.WaitFor("stopped " + std::to_string(128 + SIGTSTP) + "\n")) << c.label << "\n" << term.Output();
    }
    ASSERT_TRUE(term.WaitFor("waited " + std::to_string(128 + SIGTTIN) + "\n")) << c.label << "\n" << term.Output();
    term.Type("for-the-shell\n");
    EXPECT_TRUE(term.WaitFor("caller got: for-the-shell\n")) << c.label << "\n" << term.Output();
    if (!c.sentThere) {
      EXPECT_TRUE(term.WaitFor("reading\n")) << c.label << "\n" << term.Output();
    }
    term.Type("for-the-command\n");
    EXPECT_TRUE(term.WaitFor("command got: for-the-command\n")) << c.label << "\n" << term.Output();
    EXPECT_TRUE(term.WaitFor("final 0\n")) << c.label << "\n" << term.Output();
    EXPECT_EQ(term.Output().find("command got: for-the-shell"), std::string::npos) << c.label << "\n" << term.Output();
    EXPECT_EQ(term.Wait(), 0) << c.label;
    EXPECT_TRUE(term.WaitClosed()) << c.label << ": a process outlived kestrune";
  }
  // While it waits so, SIGTERM and SIGCONT end it as they end any program
  // stopped so: before the sandbox starts, and with the sandbox, whose
  // command meets the signal.
  for (const Case& c : cases) {
    std::string script = c.script.substr(0, c.script.find(after)) +
                         "echo \"waited $?\"; kill %1; kill -CONT %1; wait %1; echo \"killed $?\"";
    Terminal term(bash(script), env());
    if (c.sentThere) {
      ASSERT_TRUE(term.WaitFor("reading\n")) << c.label << "\n" << term.Output();
      term.Type("\x1a");
    }
    EXPECT_TRUE(term.WaitFor("waited " + std::to_string(128 + SIGTTIN) + "\n")) << c.label << "\n" << term.Output();
    EXPECT_TRUE(term.WaitFor("killed " + std::to_string(128 + SIGTERM) + "\n")) << c.label << "\n" << term.Output();
    EXPECT_EQ(term.Wait(), 0) << c.label;
    EXPECT_TRUE(term.WaitClosed()) << c.label << ": a process outlived kestrune";
  }
  // Where the terminal refuses its input to the background job instead (it
  // ignores SIGTTIN), nothing runs.
  Terminal ignoring(bash("trap '' TTIN; " + kestrune("-i") + command + " & wait $!; echo \"status $?\""), env());
  EXPECT_TRUE(ignoring.WaitFor("status 125\n")) << ignoring.Output();
  EXPECT_NE(ignoring.Output().find(
                "kestrune: -i: the terminal gives no input to this background job: read: input/output error\n"),
            std::string::npos)
      << ignoring.Output();
  EXPECT_EQ(ignoring.Output().find("reading\n"), std::string::npos) << ignoring.Output();
}

}  // namespace
