// kestrune doctor as a user sees it: its argument rules, the directory it
// measures, the report it prints with programs it cannot control replaced by
// small fakes, and a real diagnosis of this host.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "sys/fs.h"

// Read by realDoctor, which passes the tester's own environment on.
extern char** environ;

namespace {

using harness::Exec;
using harness::Invocation;
using harness::TempDir;

const std::string em = "\u2014";

// A directory of fake host programs that PATH consists of alone. Every fake
// appends its name and arguments to a log, one call per line.
class FakeHost {
 public:
  // Every test needs a df that answers, so it is set up here. 99999999 blocks of 1 KiB are about
  // 95 GiB, well over the 5 GiB that doctor asks for. The doubled percent sign is for the shell's
  // printf.
  FakeHost() {
    Program("df",
            "printf 'Filesystem     1024-blocks    Used Available Capacity Mounted on\\n"
            "/dev/fake0       999999999   1000  99999999       1%% /fake\\n'");
  }
  // `body` is shell script run after the call is logged.
  void Program(const std::string& name, const std::string& body) {
    // Writing a name again replaces the earlier fake, which is how tests change one program and
    // keep the others. The log line joins the arguments with spaces, so it does not show where one
    // argument ends and the next begins.
    harness::WriteFile(bin_ / name, "#!/bin/sh\nprintf '%s\\n' \"" + name + " $*\" >> '" + log() + "'\n" + body + "\n",
                       0755);
  }
  std::string bin() const { return bin_.path(); }
  std::string log() const { return bin_ / "calls.log"; }
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    // The log is made by the first call, so no file means that no fake has run.
    if (!harness::Exists(log())) return lines;
    std::string text = harness::ReadFile(log());
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(text.substr(start, nl - start));
    return lines;
  }
  // The result is ignored because the log may not exist yet; the next call to a fake makes it
  // anew.
  void clearLog() { unlink(log().c_str()); }

  Invocation invocation(std::vector<std::string> args) const {
    Invocation inv;
    inv.args = {"doctor"};
    inv.args.insert(inv.args.end(), args.begin(), args.end());
    // With the fakes' directory as the whole PATH, a program without a fake is simply not
    // installed. HOME and KESTRUNE_HOME are left to the caller, and leaving them out is a case of
    // its own.
    inv.env.vars["PATH"] = bin();
    return inv;
  }

 private:
  TempDir bin_;
};

TEST(DoctorArgs, RefusedBeforeAnythingRuns) {
  FakeHost host;
  // Only the first surplus argument is named, and a bad flag is reported ahead of surplus
  // arguments that follow it.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"a", "b"}, "kestrune: unexpected argument \"b\"\n"},
      {{"a", "b", "c"}, "kestrune: unexpected argument \"b\"\n"},
      {{"-x"}, "kestrune: flag provided but not defined: -x\n"},
      {{"--x=1", "a", "b"}, "kestrune: flag provided but not defined: -x\n"},
      {{"-h"}, "kestrune: flag: help requested\n"},
      // Flags end at the first positional argument.
      {{"/data", "-x"}, "kestrune: unexpected argument \"-x\"\n"},
  };
  for (const Case& c : cases) {
    Invocation inv = host.invocation(c.args);
    // Gives the store root something to resolve from, so that the complaint can only be about the
    // arguments.
    inv.env.vars["HOME"] = "/nonexistent";
    auto o = Exec(inv);
    EXPECT_EQ(o.out, "") << c.args[0];
    EXPECT_EQ(o.err, c.err) << c.args[0];
    EXPECT_EQ(o.status, 125) << c.args[0];
  }
  // The log is not cleared between the cases, so this one check covers them all.
  EXPECT_TRUE(host.calls().empty());
}

TEST(DoctorArgs, NoStoreRootRunsNothing) {
  FakeHost host;
  auto o = Exec(host.invocation({}));  // neither KESTRUNE_HOME nor HOME
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "kestrune: cannot resolve the store root: $HOME is not defined\n");
  EXPECT_EQ(o.status, 125);
  EXPECT_TRUE(host.calls().empty());
}

// The directory measured is the one the fake df is asked about.
TEST(DoctorTarget, FromArgumentOrNearestExistingAncestorOfTheStore) {
  FakeHost host;
  TempDir t;
  for (const char* dir : {"srv", "store", "home", "cwd1/build", "cwd2", "home2/.kestrune"})
    std::filesystem::create_directories(t / dir);
  harness::WriteFile(t / "file", "not a directory");
  // `target` is the path df must be asked about. For srv/ks/store neither store nor ks exists, so
  // the walk upwards stops at srv. Below a file it stops at the file, since existing is enough. A
  // path given as an argument is not walked or tidied at all.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Optional, so that a variable that is unset and one set to the empty string are separate
    // cases.
    std::optional<std::string> kestruneHome, home;
    std::string cwd, target;
  } cases[] = {
      {"absolute, parents missing", {}, t / "srv/ks/store", std::nullopt, "", t / "srv"},
      {"absolute, existing", {}, t / "store", std::nullopt, "", t / "store"},
      {"absolute, trailing slash", {}, t / "srv/ks/", std::nullopt, "", t / "srv"},
      {"below a file", {}, t / "file/store", std::nullopt, "", t / "file"},
      {"nothing but the root", {}, "/nonexistent-kestrune-root/a/b", std::nullopt, "", "/"},
      // A relative store root is absolute once resolved, so the walk ends in
      // the current directory at the latest.
      {"relative, nothing exists", {}, "build/store", std::nullopt, t / "cwd2", t / "cwd2"},
      {"relative, parent exists", {}, "build/store", std::nullopt, t / "cwd1", t / "cwd1/build"},
      {"unset, no store yet", {}, std::nullopt, t / "home", "", t / "home"},
      {"empty counts as unset", {}, "", t / "home", "", t / "home"},
      {"unset, store exists", {}, std::nullopt, t / "home2", "", t / "home2/.kestrune"},
      {"argument verbatim", {"./x//y/"}, t / "store", std::nullopt, "", "./x//y/"},
      {"argument that does not exist", {"/srv/missing"}, std::nullopt, std::nullopt, "", "/srv/missing"},
  };
  for (const Case& c : cases) {
    // The fakes append to the log, so calls from the case before would otherwise be compared too.
    host.clearLog();
    Invocation inv = host.invocation(c.args);
    if (c.kestruneHome) inv.env.vars["KESTRUNE_HOME"] = *c.kestruneHome;
    if (c.home) inv.env.vars["HOME"] = *c.home;
    inv.cwd = c.cwd;
    auto o = Exec(inv);
    EXPECT_EQ(o.err, "") << c.name;
    // No bwrap and no tar among the fakes.
    EXPECT_EQ(o.status, 1) << c.name;
    std::vector<std::string> want;
    // The home directory is measured first whenever HOME is set. With no store yet the target is
    // the home directory as well, and the same call is expected twice.
    if (c.home) want.push_back("df -Pk " + *c.home);
    want.push_back("df -Pk " + c.target);
    EXPECT_EQ(host.calls(), want) << c.name;
  }
}

TEST(DoctorTarget, UnreadableStoreCountsAsAbsent) {
  if (geteuid() == 0) GTEST_SKIP() << "root may look into any directory";
  FakeHost host;
  TempDir t;
  std::filesystem::create_directories(t / "locked/store");
  ::chmod((t / "locked").c_str(), 0);
  Invocation inv = host.invocation({});
  inv.env.vars["KESTRUNE_HOME"] = t / "locked/store";
  auto o = Exec(inv);
  EXPECT_EQ(o.status, 1);
  // Looking up `store` needs search permission on `locked`, which mode 0 denies. The walk
  // therefore goes one step up to `locked` itself, which can still be found through its parent.
  EXPECT_EQ(host.calls(), std::vector<std::string>{"df -Pk " + t / "locked"});
}

// A script line that prints the --help of a bwrap that has every option a
// run passes but `missing`; with all of them, as Debian 12's 0.8.0 has them
// (--ro-bind-fd among them, backported).
std::string helpWithout(const std::string& missing = "") {
  std::string line = "printf '    %s\\n'";
  for (const char* o : {"--unshare-user",   "--unshare-pid", "--die-with-parent", "--uid",        "--gid",
                        "--ro-bind",        "--ro-bind-fd",  "--symlink",         "--bind",       "--dev-bind",
                        "--proc",           "--dev",         "--tmpfs",           "--dir",        "--remount-ro",
                        "--clearenv",       "--setenv",      "--chdir",           "--cap-drop",   "--new-session",
                        "--json-status-fd", "--seccomp",     "--overlay-src",     "--tmp-overlay"})
    if (o != missing) line += std::string(" ") + o;
  return line;
}
const std::string allOptions = helpWithout();

// A fake bwrap's script: `version` for --version, the help of `help` (a
// script line) for --help, `body` for anything else.
std::string fakeBwrap(const std::string& version, const std::string& body, const std::string& help = allOptions) {
  return "case $1 in --version) printf '%s\\n' '" + version + "'; exit 0;; --help) " + help + "; exit 0;; esac\n" +
         body;
}

// A host whose every program is a fake with known answers. The fake bwrap
// reports a start as the sandbox's start program would (on descriptor 6),
// then prints what the probe prints.
class DoctorReport : public ::testing::Test {
 protected:
  void SetUp() override {
    uid = std::to_string(getuid());
    host.Program("bwrap", fakeBwrap("bubblewrap 0.8.0",
                                    "printf S >&6\n"
                                    "printf '0\\n         0 %8s          1\\n' " +
                                        uid +
                                        "\n"
                                        "printf \"touch: cannot touch '/usr/ro-test': Read-only file system\\n\""));
    host.Program("tar", "");
    host.Program("zstd", "");
    host.Program("gzip", "");
    host.Program("skopeo", "");
    host.Program("quota",
                 "printf 'Disk quotas for group builders (gid 1001): \\n"
                 "     Filesystem  blocks   quota   limit   grace   files   quota   limit   grace\\n"
                 "/dev/mapper/vg0-fake0\\n"
                 "                 1000*     900 7341032   6days      12       0       0        \\n'");
  }
  harness::Outcome doctor(std::vector<std::string> args = {"/work"}) {
    Invocation inv = host.invocation(std::move(args));
    inv.env.vars["HOME"] = "/home/u";
    inv.env.vars["KESTRUNE_HOME"] = store;
    return Exec(inv);
  }

  FakeHost host;
  // Must stay above `store` and `storeOK`, because members are initialised in the order they are
  // declared and both use it.
  TempDir t;
  std::string store = t / "store";  // not made: the store check looks at its parent
  std::string storeOK = "PASS: the store's filesystem lets commands start (" + t.path() + ")\n";
  std::string uid;
  // The mount point and the device are the ones the fake df prints, not those of /work.
  const std::string space =
      "PASS: at least 5 GiB free space on the build working filesystem (/fake, device /dev/fake0)\n";
};

TEST_F(DoctorReport, Healthy) {
  auto o = doctor();
  EXPECT_EQ(o.out,
            "PASS: bwrap version: bubblewrap 0.8.0\n"
            "PASS: build runs as root inside the namespace (uid 0)\n"
            "PASS: uid_map maps root back to the unprivileged user (uid " +
                uid +
                ")\n"
                "PASS: read-only root bind is enforced\n"
                "PASS: tar is available\n" +
                storeOK + space +
                "PASS: group quota headroom covers the 5 GiB build footprint\n"
                "\n"
                "RESULT: PASS (8/8) " +
                em + " kestrune sandboxes are usable on this host.\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
  // The vector of a run, filter and start program included, on the host's root.
  std::vector<std::string> probe = {
      "bwrap --unshare-user --unshare-pid --die-with-parent --uid 0 --gid 0 --ro-bind / / --proc /proc --dev /dev "
      "--tmpfs /tmp --tmpfs /root --ro-bind /dev/null /proc/keys --ro-bind /dev/null /proc/key-users --clearenv "
      "--setenv HOME /root --setenv PATH /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin --chdir / "
      "--cap-drop CAP_SYS_ADMIN --seccomp 3 -- /proc/self/fd/4 sh -c "
      "id -u && cat /proc/self/uid_map && (touch /usr/ro-test 2>&1 || true)"};
  EXPECT_EQ(host.calls(), (std::vector<std::string>{"bwrap --version", "bwrap --help", probe[0], "df -Pk /home/u",
                                                    "df -Pk /work", "quota -g"}));
}

TEST_F(DoctorReport, WarningsAloneKeepStatusZero) {
  // A quota program that fails without output turns its check into a warning and takes it out of
  // the total, hence 7/7 below where Healthy has 8/8. The three removed programs were not counted
  // there either.
  host.Program("quota", "exit 1");
  for (const char* program : {"zstd", "gzip", "skopeo"}) std::filesystem::remove(host.bin() + "/" + program);
  auto o = doctor();
  EXPECT_TRUE(o.out.ends_with(space + "WARNING: gzip is not installed " + em +
                              " .tar.gz archives cannot be unpacked (nor gzip layers, without igzip or pigz)\n"
                              "WARNING: zstd is not installed " +
                              em +
                              " .tar.zst images cannot be unpacked\n"
                              "WARNING: skopeo is not installed " +
                              em +
                              " images cannot be loaded from registries or other tools' stores\n"
                              "WARNING: no readable group quota tooling on this host " +
                              em +
                              " only free space was checked\n"
                              "\n"
                              "RESULT: PASS (7/7) " +
                              em + " kestrune sandboxes are usable on this host.\n"))
      << o.out;
  EXPECT_EQ(o.status, 0);
}

// A bwrap without the overlay runs every sandbox but a writable root: a
// warning, the sandbox checks passing as before, --help asked once.
TEST_F(DoctorReport, NoWritableRootIsAWarning) {
  std::string help = helpWithout("--overlay-src");
  help.erase(help.find(" --tmp-overlay"), std::string(" --tmp-overlay").size());
  host.Program("bwrap", fakeBwrap("bubblewrap 0.8.0",
                                  "printf S >&6\nprintf '0\\n0 %s 1\\nRead-only file system\\n' " + uid, help));
  auto o = doctor();
  EXPECT_TRUE(
      o.out.starts_with("PASS: bwrap version: bubblewrap 0.8.0\n"
                        "PASS: build runs as root inside the namespace (uid 0)\n"))
      << o.out;
  EXPECT_TRUE(
      o.out.ends_with("PASS: group quota headroom covers the 5 GiB build footprint\n"
                      "WARNING: --writable-tmpfs needs bubblewrap 0.9.0 or later; this bwrap is 0.8.0 " +
                      em +
                      " runs without it are not affected\n"
                      "\n"
                      "RESULT: PASS (8/8) " +
                      em + " kestrune sandboxes are usable on this host.\n"))
      << o.out;
  EXPECT_EQ(o.status, 0);
  const std::vector<std::string> calls = host.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "bwrap --help"), 1);
}

TEST_F(DoctorReport, OneFailurePrintsEverythingAndExitsOne) {
  // A soft quota of 0 means none is set. 6000000 - 5000000 = 1000000 KiB is 0.95 GiB, printed as
  // 1.0 and short of the 5 GiB needed.
  host.Program("quota", "printf '      /dev/fake0  5000000       0 6000000\\n'");
  auto o = doctor();
  EXPECT_TRUE(o.out.ends_with(space +
                              "FAIL: group quota headroom below the 5 GiB build footprint; raise the quota before "
                              "building. fake0: 1.0 GiB free of quota;\n"
                              "\n"
                              "RESULT: FAIL (7/8) " +
                              em + " kestrune sandboxes are not usable on this host.\n"))
      << o.out;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 1);
}

// A store on a filesystem mounted noexec: no command of an image can start.
TEST_F(DoctorReport, NoexecStoreFails) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  // The store must exist to be mounted on, and doctor then names the store itself instead of its
  // parent. The fakes live in another temporary directory, so noexec does not stop them.
  ASSERT_TRUE(sys::MkdirAll(store));
  if (!harness::OwnMountNamespace()) GTEST_SKIP() << "cannot make a mount namespace";
  if (::mount("tmpfs", store.c_str(), "tmpfs", MS_NOEXEC, "size=1m") != 0) GTEST_SKIP() << "cannot mount tmpfs";
  auto o = doctor();
  ::umount(store.c_str());
  // The failure takes the place of the usual store line, between tar and free space, and the
  // checks after it still run.
  EXPECT_NE(o.out.find("PASS: tar is available\nFAIL: the store's filesystem is mounted noexec " + em +
                       " no command of an image can start (" + store + ")\n" + space),
            std::string::npos)
      << o.out;
  EXPECT_TRUE(o.out.ends_with("RESULT: FAIL (7/8) " + em + " kestrune sandboxes are not usable on this host.\n"))
      << o.out;
  EXPECT_EQ(o.status, 1);
}

// What the runner hands back from a child: its exit status or signal, and
// its standard output and error in the order written, read from /dev/null.
TEST_F(DoctorReport, ChildProcessOutcomes) {
  struct Case {
    std::string name, bwrap, want;
  } cases[] = {
      {"version exits 1", "exit 1", "FAIL: bwrap --version failed: exit status 1\n"},
      {"version killed", "kill -9 $$", "FAIL: bwrap --version failed: signal: killed\n"},
      // bwrap's own complaint is the reason, after the hint; what it printed follows.
      {"probe not set up",
       "case $1 in --version) printf 'bubblewrap 0.8.0 stdin=%s\\n' \"$(/usr/bin/readlink /proc/$$/fd/0)\"; "
       "exit 0;; --help) " +
           allOptions +
           "; exit 0;; esac\n"
           "printf 'out one\\n'; printf 'err one\\n' >&2; printf 'out two\\n'; printf '\\n\\nbwrap: No "
           "permissions\\n\\n' "
           ">&2; exit 1",
       "PASS: bwrap version: bubblewrap 0.8.0 stdin=/dev/null\n"
       "FAIL: bwrap invocation failed (no user namespace support?): \"err one; No permissions\"\nout one\nout "
       "two\n"},
      // A bwrap that builds the old hand-made probe but refuses the filter
      // every run hands it fails the diagnosis as it fails every run.
      {"filter refused",
       fakeBwrap("bubblewrap 0.8.0",
                 "case \" $* \" in *' --seccomp '*) echo 'bwrap: Unable to load seccomp filter: Invalid argument' >&2; "
                 "exit 1;; esac\n"
                 "printf S >&6; printf '0\\n0 " +
                     uid + " 1\\nRead-only file system\\n'"),
       "PASS: bwrap version: bubblewrap 0.8.0\n"
       "FAIL: bwrap invocation failed (no user namespace support?): \"Unable to load seccomp filter: Invalid "
       "argument\"\n"},
      {"probe script fails", fakeBwrap("bubblewrap 0.8.0", "printf S >&6; echo 'id: no' >&2; exit 2"),
       "PASS: bwrap version: bubblewrap 0.8.0\nFAIL: bwrap invocation failed (no user namespace support?): exit "
       "status 2\nid: no\n"},
      // Too old for the vector: the line a run ends with, and no probe.
      {"too old",
       fakeBwrap("bubblewrap 0.4.1", "echo 'bwrap: Unknown option --clearenv' >&2; exit 1", helpWithout("--clearenv")),
       "FAIL: bwrap 0.4.1 is too old: kestrune needs bubblewrap 0.10.0 or later\n"},
      // An older release without a backported --ro-bind-fd, which some runs pass.
      {"older without --ro-bind-fd", fakeBwrap("bubblewrap 0.8.0", "printf S >&6", helpWithout("--ro-bind-fd")),
       "FAIL: bwrap 0.8.0 is too old: kestrune needs bubblewrap 0.10.0 or later\n"},
  };
  for (const Case& c : cases) {
    host.Program("bwrap", c.bwrap);
    auto o = doctor();
    EXPECT_TRUE(o.out.starts_with(c.want + "PASS: tar is available\n")) << c.name << "\n" << o.out;
    EXPECT_EQ(o.status, 1) << c.name;
  }
}

// The real host: the real bwrap, df and quota, whatever they find.
harness::Outcome realDoctor(const std::vector<std::string>& args, const std::string& home) {
  Invocation inv;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Splits at the first equals sign only, so A=b=c gives A the value b=c.
    if (auto eq = kv.find('='); eq != std::string::npos) inv.env.vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Set after the copy so that it replaces any KESTRUNE_HOME the tester has.
  inv.env.vars["KESTRUNE_HOME"] = home;
  inv.args = {"doctor"};
  inv.args.insert(inv.args.end(), args.begin(), args.end());
  return Exec(inv);
}

// `passed` counts the PASS lines among `checks`. `result` stays empty when the report does not
// have the expected shape.
struct Parsed {
  std::vector<std::string> checks, warnings;
  int passed = 0;
  std::string result;
};

// Splits a report into its parts, failing the test where its shape is wrong.
Parsed parseReport(const std::string& out) {
  Parsed p;
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(out.substr(start, nl - start));
  // After the loop `start` is just past the last line feed, so anything left over is an unfinished
  // line.
  EXPECT_EQ(start, out.size()) << "report does not end with a line feed";
  // One index moves through the report in its fixed order, checks and then warnings. A line of
  // another kind, or a check after a warning, stops it early and fails the count below.
  size_t i = 0;
  for (; i < lines.size() && (lines[i].starts_with("PASS: ") || lines[i].starts_with("FAIL: ")); ++i) {
    p.checks.push_back(lines[i]);
    if (lines[i].starts_with("PASS: ")) ++p.passed;
  }
  for (; i < lines.size() && lines[i].starts_with("WARNING: "); ++i) p.warnings.push_back(lines[i]);
  // The 2 is the empty line and the result line.
  EXPECT_EQ(lines.size(), i + 2) << out;
  // Tested again because EXPECT_EQ carries on, and a short report would be indexed past its end.
  if (lines.size() == i + 2) {
    EXPECT_EQ(lines[i], "");
    p.result = lines[i + 1];
  }
  return p;
}

TEST(DoctorHost, RealDiagnosis) {
  TempDir t;
  auto o = realDoctor({}, t / "store");
  EXPECT_EQ(o.err, "");
  Parsed p = parseReport(o.out);
  EXPECT_GE(p.checks.size(), 1u);
  EXPECT_LE(p.checks.size(), 8u) << o.out;
  const int total = static_cast<int>(p.checks.size());
  const bool ok = p.passed == total;
  EXPECT_EQ(p.result, ok ? "RESULT: PASS (" + std::to_string(p.passed) + "/" + std::to_string(total) + ") " + em +
                               " kestrune sandboxes are usable on this host."
                         : "RESULT: FAIL (" + std::to_string(p.passed) + "/" + std::to_string(total) + ") " + em +
                               " kestrune sandboxes are not usable on this host.")
      << o.out;
  EXPECT_EQ(o.status, ok ? 0 : 1) << o.out;

  if (harness::BwrapWorks()) {
    ASSERT_GE(p.checks.size(), 4u) << o.out;
    EXPECT_TRUE(p.checks[0].starts_with("PASS: bwrap version: ")) << o.out;
    EXPECT_EQ(p.checks[1], "PASS: build runs as root inside the namespace (uid 0)");
    EXPECT_EQ(p.checks[2],
              "PASS: uid_map maps root back to the unprivileged user (uid " + std::to_string(getuid()) + ")");
    EXPECT_EQ(p.checks[3], "PASS: read-only root bind is enforced");
    // A bwrap without the overlay is warned of, the sandbox checks passing.
    if (!harness::BwrapHasOverlay()) {
      const std::string warning = "WARNING: --writable-tmpfs needs bubblewrap 0.9.0 or later; this bwrap is ";
      EXPECT_NE(std::find_if(p.warnings.begin(), p.warnings.end(),
                             [&](const std::string& w) { return w.starts_with(warning); }),
                p.warnings.end())
          << o.out;
    }
  }
}

TEST(DoctorHost, UnmeasurableTarget) {
  TempDir t;
  // Neither the directory nor its parent exists, and an argument is used as given, with no walk up
  // to something that could be measured.
  const std::string missing = t / "missing/dir";
  auto o = realDoctor({missing}, t / "store");
  Parsed p = parseReport(o.out);
  // Free space that cannot be measured must be a warning only, not a check that passes or fails.
  for (const std::string& c : p.checks) EXPECT_EQ(c.find("free space"), std::string::npos) << c;
  ASSERT_FALSE(p.warnings.empty()) << o.out;
  EXPECT_NE(
      std::find(p.warnings.begin(), p.warnings.end(),
                "WARNING: could not measure free space on " + missing + " " + em + " only the quota check applies"),
      p.warnings.end())
      << o.out;
}

}  // namespace
