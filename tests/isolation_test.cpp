// What a command from a stranger's image can reach of the user's session:
// the terminal's input, the keyrings, the descriptors kestrune was started
// with. Each attack runs with the real bwrap on the user's terminal (a
// pseudo-terminal that the test drives) and, where the host allows the
// attack at all, also outside the sandbox to show that it would work there.
// Also the interactive run (-i), on the same kind of terminal.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "probe_fixture.h"

using harness::Env;
using harness::Exec;
using harness::Invocation;
using harness::Outcome;
using harness::TempDir;
using harness::Terminal;

namespace {

using Isolation = harness::ProbeTest;
const auto results = harness::ProbeResults;

TEST_F(Isolation, NothingReachesTheTerminalsInput) {
  // Outside, on this host, the probe can inject (unless the kernel forbids
  // it); that is what the terminal of the run below would allow too.
  {
    Terminal outside({probe_, "tty"}, env(), true);
    ASSERT_EQ(outside.Wait(), 0) << outside.Output();
    std::string plain = results(outside.Output())["plain"];
    if (plain == "ok")
      EXPECT_GT(outside.PendingInput(), 0);
    else
      std::cerr << "this kernel refuses TIOCSTI itself (" << plain << "); the run below must still see EPERM\n";
  }
  // Under -t the sandbox has the terminal itself; without, a private one,
  // and /dev/tty leads nowhere.
  for (std::vector<std::string> flags : {std::vector<std::string>{}, {"-t"}}) {
    const bool tty = !flags.empty();
    flags.insert(flags.end(), {"demo", "/probe", "tty"});
    Terminal term(run(flags), env(), true);
    EXPECT_EQ(term.Wait(), 0) << term.Output();
    EXPECT_EQ(term.PendingInput(), 0) << "input was injected into the terminal";
    auto r = results(term.Output());
    for (const char* attempt : {"plain", "high-bits", "tioclinux", "i386", "x32"})
      EXPECT_EQ(r[attempt], "EPERM") << attempt << "\n" << term.Output();
    if (tty)
      EXPECT_EQ(r["dev-tty"], "EPERM") << term.Output();
    else
      EXPECT_EQ(r["dev-tty-open"], "ENXIO") << term.Output();
    // The 64-bit number with the x32 bit: the kernel knows no such call.
    EXPECT_NE(r["x32-native-number"], "ok");
    // Ordinary terminal calls still work.
    EXPECT_EQ(r["isatty"], "1");
    EXPECT_EQ(r["tcgetattr"], "ok");
  }
}

TEST_F(Isolation, CtrlCStillEndsTheCommand) {
  for (std::vector<std::string> flags : {std::vector<std::string>{}, {"-i"}}) {
    flags.insert(flags.end(), {"demo", "sh", "-c", "echo ready; exec sleep 1000"});
    Terminal term(run(flags), env());
    ASSERT_TRUE(term.WaitFor("ready\n")) << term.Output();
    term.Interrupt();
    // The interrupt reaches kestrune too, which ends as the command does.
    EXPECT_EQ(term.Wait(), 128 + SIGINT) << term.Output();
    EXPECT_TRUE(term.WaitClosed()) << "the command outlived kestrune";
  }
}

TEST_F(Isolation, KeyringsAreOutOfReach) {
  if (harness::Found("keyctl").empty()) GTEST_SKIP() << "no keyctl (keyutils) here";
  // A fresh session keyring holding one secret, as a Kerberos cache would.
  std::string script = "id=$(keyctl add user kestrune-secret s3cret @s) || exit 1; echo outside; '" + probe_ +
                       "' keys $id; echo inside; exec '" + harness::Binary() + "' run --rm demo /probe keys $id";
  Invocation i;
  i.args = {"session", "-", "sh", "-c", script};
  i.env = env();
  Outcome o = Exec(i, "/usr/bin/keyctl");
  ASSERT_EQ(o.status, 0) << o.err;
  size_t inside = o.out.find("inside\n");
  ASSERT_NE(inside, std::string::npos) << o.out;
  EXPECT_NE(o.out.find("payload s3cret"), std::string::npos) << "the probe cannot read the key even outside";
  auto r = results(o.out.substr(inside));
  for (const char* attempt : {"read", "list", "search", "describe", "add", "request", "i386-read", "x32-read"})
    EXPECT_EQ(r[attempt], "EPERM") << attempt << "\n" << o.out;
  EXPECT_EQ(o.out.find("s3cret", inside), std::string::npos) << o.out;
}

// The kernel lists in /proc every key the caller's uid may view, possessed
// or not; inside, nothing is listed, also after trying to take the masks
// off or to mount a /proc of one's own (as root, the sandbox would have
// the capabilities for that but for kestrune). The key's name is the
// shell's own: the same test may run in another pass at once, as the same
// user, whose key the listing outside shows too.
TEST_F(Isolation, KeyListingsShowNothing) {
  if (harness::Found("keyctl").empty()) GTEST_SKIP() << "no keyctl (keyutils) here";
  std::string inside =
      "umount /proc/keys /proc/key-users; mkdir /tmp/p && mount -t proc proc /tmp/p && cat /tmp/p/keys;"
      "cat /proc/keys /proc/key-users; echo listed-end";
  std::string script =
      "keyctl add user kestrune-listed-$$ s3cret @s >/dev/null || exit 1; grep -c \"kestrune-listed-$$:\" "
      "/proc/keys; exec '" +
      harness::Binary() + "' run --rm demo sh -c " + harness::Q(inside) + " 2>/dev/null";
  Invocation i;
  i.args = {"session", "-", "sh", "-c", script};
  i.env = env();
  Outcome o = Exec(i, "/usr/bin/keyctl");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "1\nlisted-end\n") << "the first line counts the key outside, then nothing may be listed";
}

// Descriptors that the caller left open, and a closed standard input.
TEST_F(Isolation, OnlyTheStandardStreamsWithInputTheNullDevice) {
  for (const char* flags : {"", "-i"}) {
    std::string script = std::string("exec 7<'") + t_.path() + "' 0<&-; exec '" + harness::Binary() + "' run --rm " +
                         flags + " demo ls -l /proc/self/fd/";
    Invocation i;
    i.args = {"-c", script};
    i.env = env();
    Outcome o = Exec(i, "/bin/sh");
    ASSERT_EQ(o.status, 0) << o.err;
    std::map<std::string, std::string> fds;
    size_t start = 0;
    for (size_t nl; (nl = o.out.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = o.out.substr(start, nl - start);
      size_t arrow = line.find(" -> ");
      if (arrow == std::string::npos) continue;
      std::string target = line.substr(arrow + 4);
      if (target.starts_with("/proc/")) continue;  // the listing's own
      fds[line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1)] = target;
    }
    EXPECT_EQ(fds.size(), 3U) << flags << "\n" << o.out;
    EXPECT_EQ(fds["0"], "/dev/null") << flags << "\n" << o.out;
    EXPECT_TRUE(fds["1"].starts_with("pipe:")) << o.out;
  }
}

// -i and its spellings share kestrune's input with the command; -t alone,
// and no flag, do not.
TEST_F(Isolation, InteractiveFlags) {
  struct Case {
    std::vector<std::string> flags;
    std::string out;
  } cases[] = {
      {{}, "eof\n"},
      {{"-t"}, "eof\n"},
      {{"--tty"}, "eof\n"},
      {{"-i=false"}, "eof\n"},
      {{"-i"}, "got typed\n"},
      {{"--interactive"}, "got typed\n"},
      {{"-it"}, "got typed\n"},
      {{"-ti"}, "got typed\n"},
      {{"-i", "-t"}, "got typed\n"},
  };
  for (const Case& c : cases) {
    Invocation i;
    i.args = {"run", "--rm"};
    i.args.insert(i.args.end(), c.flags.begin(), c.flags.end());
    i.args.insert(i.args.end(), {"demo", "sh", "-c", "if read x; then echo got $x; else echo eof; fi"});
    i.env = env();
    i.stdin = "typed\n";
    Outcome o = Exec(i);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.out) << (c.flags.empty() ? "" : c.flags[0]);
  }
}

// A shell in the image, driven from a terminal as a user would: it runs what
// is typed, Ctrl-C ends the command that runs and not the shell, and the
// shell's exit status is kestrune's.
TEST_F(Isolation, InteractiveShellOnATerminal) {
  Terminal term(run({"-it", "demo", "sh"}), env());
  term.Type("echo sum-$((6*7))\n");
  ASSERT_TRUE(term.WaitFor("sum-42\n")) << term.Output();
  term.Type("sh -c 'echo started; exec sleep 1000'\n");
  ASSERT_TRUE(term.WaitFor("started\n")) << term.Output();
  term.Interrupt();
  term.Type("echo status-$?\n");
  ASSERT_TRUE(term.WaitFor("status-130\n")) << term.Output();
  term.Type("exit 3\n");
  EXPECT_EQ(term.Wait(), 3) << term.Output();
}

}  // namespace
