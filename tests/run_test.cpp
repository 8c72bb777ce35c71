// kestrune run against the real bwrap, on small busybox images the tests
// build themselves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "harness.h"

using harness::Exec;
using harness::Exists;
using harness::Invocation;
using harness::Outcome;
using harness::ReadFile;
using harness::TempDir;

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

bool isDir(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A store with the busybox image "demo" in a fresh directory.
class Sandbox : public harness::DemoStore {
 protected:
  void SetUp() override {
    DemoStore::SetUp();
    rootfs_ = home() + "/images/demo/rootfs";
  }

  Outcome run(std::vector<std::string> args) { return Exec(inv(std::move(args))); }

  // Everything under the test's directory but the image's root filesystem,
  // with kinds, modes, sizes and times, to tell whether the host changed.
  std::string hostSnapshot() { return harness::Tree(t_.path(), {.changed = true}, {rootfs_}); }

  std::string rootfs_;
};

TEST_F(Sandbox, StatusStreamsAndInput) {
  struct Case {
    std::string script;
    std::string stdin;
    std::string out, err;
    int status;
  } cases[] = {
      {"echo out; echo err >&2", "", "out\n", "err\n", 0},
      {"exit 3", "", "", "", 3},
      {"exit 125", "", "", "", 125},
      // bwrap reports a command ended by a signal as 128 plus its number.
      {"kill -KILL $$", "", "", "", 137},
      {"kill -TERM $$", "", "", "", 143},
      // The sandbox reads the null device, whatever kestrune was given.
      {"if read x; then echo got $x; else echo eof; fi", "typed\n", "eof\n", "", 0},
  };
  for (const Case& c : cases) {
    Invocation i = inv({"demo", "sh", "-c", c.script});
    i.stdin = c.stdin;
    Outcome o = Exec(i);
    EXPECT_EQ(o.status, c.status) << c.script << "\n" << o.err;
    EXPECT_EQ(o.out, c.out) << c.script;
    EXPECT_EQ(o.err, c.err) << c.script;
  }
}

// A bwrap that a signal ends before it started the command set up nothing.
TEST_F(Sandbox, BwrapEndedBySignal) {
  TempDir fake;
  harness::WriteFile(fake / "bwrap", "#!/bin/sh\nkill -KILL $$\n", 0755);
  Invocation i = inv({"demo", "true"});
  i.env.path = harness::PathWith(fake.path());
  Outcome o = Exec(i);
  EXPECT_EQ(o.status, 125);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "kestrune: the sandbox could not be set up: bwrap ended with signal: killed and gave no reason\n");
}

TEST_F(Sandbox, BwrapMissingFromPath) {
  for (const char* d : {"proc", "dev", "tmp", "root"}) ASSERT_FALSE(Exists(rootfs_ + "/" + d)) << d;
  Invocation i = inv({"demo", "true"});
  i.env.path = t_ / "nothing-here";
  Outcome o = Exec(i);
  EXPECT_EQ(o.status, 125);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "kestrune: exec: \"bwrap\": executable file not found in $PATH\n");
  for (const char* d : {"proc", "dev", "tmp", "root"}) EXPECT_TRUE(isDir(rootfs_ + "/" + d)) << d;
}

TEST_F(Sandbox, Mounts) {
  ASSERT_TRUE(harness::MakeDirs(t_ / "host"));
  harness::WriteFile(t_ / "host/f", "from-host\n");
  std::string host = t_ / "host";

  Outcome o = run({"-v", host + ":/data", "demo", "sh", "-c", "cat /data/f && echo written > /data/new"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "from-host\n");
  EXPECT_EQ(ReadFile(host + "/new"), "written\n");

  o = run({"-v", host + ":/data:ro", "demo", "sh", "-c", "cat /data/f; echo x > /data/refused"});
  EXPECT_NE(o.status, 0);
  EXPECT_EQ(o.out, "from-host\n");
  EXPECT_NE(o.err.find("Read-only file system"), std::string::npos) << o.err;
  EXPECT_FALSE(Exists(host + "/refused"));

  // Mounts apply in command-line order: the later one covers the earlier.
  o = run({"--tmpfs", "/data", "-v", host + ":/data", "demo", "ls", "/data"});
  EXPECT_EQ(o.out, "f\nnew\n") << o.err;
  o = run({"-v", host + ":/data", "--tmpfs", "/data", "demo", "sh", "-c",
           "ls -A /data; echo scratch > /data/s && cat /data/s"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "scratch\n");

  // A file is bound onto an empty file made in the image, parents included.
  o = run({"-v", host + "/f:/etc/app/conf:ro", "demo", "cat", "/etc/app/conf"});
  EXPECT_EQ(o.out, "from-host\n") << o.err;
  EXPECT_EQ(ReadFile(rootfs_ + "/etc/app/conf"), "");
  EXPECT_EQ(harness::Mode(rootfs_ + "/etc/app"), 0755);
  EXPECT_EQ(harness::Mode(rootfs_ + "/etc/app/conf"), 0644);
}

TEST_F(Sandbox, EnvironmentAndWorkdir) {
  Invocation i =
      inv({"-e", "A=1", "-e", "FOO", "-e", "UNSET", "--env", "E=", "-e", "K=v=w", "-w", "/tmp", "demo", "env"});
  i.env.vars["FOO"] = "host foo";
  i.env.vars["OTHER"] = "not copied";
  Outcome o = Exec(i);
  ASSERT_EQ(o.status, 0) << o.err;
  std::vector<std::string> env = lines(o.out);
  std::sort(env.begin(), env.end());
  // bwrap itself sets PWD to the working directory.
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "E=", "FOO=host foo", "HOME=/root", "K=v=w",
                                           "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                           "PWD=/tmp", "UNSET="}));

  o = run({"-e", "HOME=/elsewhere", "demo", "sh", "-c", "echo $HOME; pwd"});
  EXPECT_EQ(o.out, "/elsewhere\n/\n") << o.err;
  o = run({"--workdir", "/etc", "demo", "pwd"});
  EXPECT_EQ(o.out, "/etc\n") << o.err;
}

// A working directory in one of the sandbox's tmpfs mounts, which are empty
// on every run, is made there, from the image's WorkingDir and from -w
// alike; one in the image or in a bound host directory is never made.
TEST_F(Sandbox, WorkdirInATmpfsIsMadeThere) {
  ASSERT_TRUE(harness::MakeDirs(t_ / "host"));
  harness::WriteFile(home() + "/images/demo/config.json",
                     R"({"architecture":"amd64","os":"linux","config":{"WorkingDir":"/tmp/work"}})");
  const std::string before = hostSnapshot();
  struct Case {
    std::vector<std::string> flags;
    std::string pwd;  // empty: the run fails, as bwrap cannot change to it
  } cases[] = {
      {{}, "/tmp/work"},
      {{"-w", "/root/a/b"}, "/root/a/b"},
      {{"--tmpfs", "/scratch", "-w", "/scratch/x"}, "/scratch/x"},
      {{"-w", "/etc"}, "/etc"},
      {{"-v", t_ / "host" + ":/tmp", "-w", "/tmp/x"}, ""},
      {{"-w", "/opt/none"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"demo", "pwd"});
    Outcome o = run(args);
    SCOPED_TRACE(o.err);
    if (c.pwd.empty()) {
      EXPECT_EQ(o.status, 125);
      EXPECT_EQ(harness::ErrorLines(o.err), 1);
    } else {
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.out, c.pwd + "\n");
    }
  }
  EXPECT_EQ(harness::Entries(t_ / "host"), std::vector<std::string>{});
  EXPECT_FALSE(harness::Exists(rootfs_ + "/opt/none"));
  EXPECT_FALSE(harness::Exists(rootfs_ + "/tmp/work"));
  EXPECT_EQ(hostSnapshot(), before);
}

// --env-file and -e 'PREFIX*' with -e, in command-line order, and TERM under
// -t; a file that cannot be used fails the run before anything starts.
TEST_F(Sandbox, EnvFilesPrefixesAndTerm) {
  harness::WriteFile(t_ / "vars", "# settings\nA=from file\n\nB=x=y\n");
  harness::WriteFile(t_ / "bad", "A=1\nexport B=2\nnot a setting\n");
  Invocation i = inv({"-e", "A=first", "--env-file", t_ / "vars", "-e", "KT_*", "-t", "demo", "env"});
  i.env.vars["KT_B"] = "2";
  i.env.vars["KT_A"] = "1";
  i.env.vars["KT_EMPTY"] = "";
  i.env.vars["KTX"] = "not copied";
  i.env.vars["TERM"] = "xterm-256color";
  Outcome o = Exec(i);
  ASSERT_EQ(o.status, 0) << o.err;
  // bwrap sets them in order; env lists a repeated one once, at its first place.
  EXPECT_EQ(o.out,
            "HOME=/root\nPATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\nTERM=xterm-256color\n"
            "A=from file\nB=x=y\nKT_A=1\nKT_B=2\nPWD=/\n");

  o = run({"demo", "sh", "-c", "echo ${TERM-unset}"});
  EXPECT_EQ(o.out, "unset\n") << "TERM is passed only under -t";

  struct Case {
    std::string file;
    std::string err;
  } cases[] = {
      {t_ / "missing", "env file: open " + (t_ / "missing") + ": no such file or directory"},
      {t_ / "bad", "env file " + (t_ / "bad") + ", line 2: \"export B=2\" is not KEY=VALUE"},
  };
  for (const Case& c : cases) {
    o = run({"--env-file", c.file, "demo", "touch", "/tmp/x"});
    EXPECT_EQ(o.status, 125);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "kestrune: " + c.err + "\n");
  }
}

TEST_F(Sandbox, HostResolverConfiguration) {
  struct stat st;
  if (::stat("/etc/resolv.conf", &st) != 0 || !S_ISREG(st.st_mode)) GTEST_SKIP() << "no /etc/resolv.conf here";
  Outcome o = run({"demo", "cat", "/etc/resolv.conf"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, ReadFile("/etc/resolv.conf"));
}

TEST_F(Sandbox, FailuresBeforeTheStart) {
  ASSERT_TRUE(harness::MakeDirs(home() + "/images/demo.tmp/rootfs/bin"));  // an import in progress
  const std::string refusedP =
      "invalid boolean flag p: flag -p is not supported: kestrune has no network isolation; the sandbox binds host "
      "ports directly";
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool noStoreEnv = false;
  } cases[] = {
      {{"run"}, "persistent instances are not implemented yet; run with --rm", true},
      {{"run", "demo", "--rm", "sh"}, "persistent instances are not implemented yet; run with --rm"},
      {{"run", "--rm"}, "no image specified", true},
      {{"run", "--rm", "demo"}, "no command specified (kestrune images carry no default command yet)"},
      {{"run", "--rm", "-w", "rel", "demo", "sh"}, "workdir must be an absolute path: rel", true},
      {{"run", "--rm", "demo", "sh"}, "cannot resolve the store root: $HOME is not defined", true},
      {{"run", "--rm", "Alpine", "sh"}, "invalid image name: \"Alpine\""},
      {{"run", "--rm", "nosuch", "sh"}, "no such image: nosuch (load it with: kestrune load -i ARCHIVE --name nosuch)"},
      // The staging directory of an import is never an image.
      {{"run", "--rm", "demo.tmp", "sh"},
       "no such image: demo.tmp (load it with: kestrune load -i ARCHIVE --name demo.tmp)"},
      {{"run", "-p", "8080:80", "--rm", "demo", "sh"}, refusedP},
      {{"run", "--rm", "-h"}, "flag: help requested"},
      {{"run", "--rm", "--tmpfs", "/../etc", "demo", "true"}, "bind destination escapes the rootfs: /../etc"},
      {{"run", "--rm", "-v", "/nonexistent-src:/new", "demo", "true"},
       "bind source /nonexistent-src: stat /nonexistent-src: no such file or directory"},
  };
  for (const Case& c : cases) {
    Invocation i;
    i.args = c.args;
    if (!c.noStoreEnv) {
      i.env.vars["KESTRUNE_HOME"] = home();
      i.env.vars["HOME"] = t_.path();
    }
    Outcome o = Exec(i);
    EXPECT_EQ(o.status, 125) << c.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "kestrune: " + c.err + "\n");
  }
  EXPECT_FALSE(Exists(t_ / "etc"));
  EXPECT_FALSE(Exists(rootfs_ + "/new"));
  EXPECT_TRUE(isDir(rootfs_ + "/proc")) << "fixed mount points come before a failing mount";
  EXPECT_EQ(harness::Entries(home() + "/images/demo.tmp/rootfs"), std::vector<std::string>{"bin"})
      << "a run changed a staging directory";
}

// A relative store root is taken from the current directory, for load and
// for run alike.
TEST_F(Sandbox, RelativeStoreRoot) {
  Invocation i;
  i.args = {"run", "--rm", "demo", "echo", "ran"};
  i.env.vars["KESTRUNE_HOME"] = "store";
  i.cwd = t_.path();
  Outcome o = Exec(i);
  EXPECT_EQ(o.out, "ran\n") << o.err;
  EXPECT_EQ(o.status, 0);

  ASSERT_TRUE(harness::PackTar(rootfs_, t_ / "demo.tar"));
  i.args = {"load", "-i", "demo.tar", "--name", "again"};
  ASSERT_EQ(Exec(i).status, 0);
  i.args = {"run", "--rm", "again", "echo", "ran"};
  o = Exec(i);
  EXPECT_EQ(o.out, "ran\n") << o.err;
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(ReadFile(home() + "/images/again/image.json").find("\"source\": \"" + t_ / "demo.tar" + "\""),
            std::string::npos);
}

// An image comes from an outside archive and may hold links that point
// anywhere on the host. Whatever they say, a run creates and changes nothing
// outside the image's root filesystem, and the mounts land where the
// sandboxed command looks for them.
TEST_F(Sandbox, HostileLinksStayInside) {
  std::string outside = t_ / "outside";  // stands for any host directory
  std::string climb = "../../../../../../../../../../../../../../../..";
  for (const std::string& dir : {outside, t_ / "src", rootfs_ + "/var", rootfs_ + "/run"})
    ASSERT_TRUE(std::filesystem::create_directories(dir) || std::filesystem::is_directory(dir)) << dir;
  harness::WriteFile(outside + "/marker", "keep\n");
  harness::WriteFile(t_ / "src/f", "bound\n");
  struct Link {
    std::string target, at;
  } links[] = {
      {outside, "abs"},                            // absolute, on the way
      {climb + outside, "rel"},                    // relative, on the way
      {outside + "/last", "lastabs"},              // absolute, last component
      {climb + outside + "/conf", "etc/lastrel"},  // relative, last component, a file bind
      {"/oldroot" + outside, "mnt"},               // the host's root as bwrap sees it
      {"/oldroot" + outside + "/home", "root"},    // a fixed mount point
      {"/oldroot" + outside + "/resolv.conf", "etc/resolv.conf"},
      {"/run", "var/run"},  // an ordinary image's link
  };
  for (const Link& l : links) ASSERT_EQ(::symlink(l.target.c_str(), (rootfs_ + "/" + l.at).c_str()), 0) << l.at;
  std::string before = hostSnapshot();

  const std::string src = t_ / "src", file = t_ / "src/f";
  Outcome o = run({"-v", src + ":/abs/new", "-v", src + ":/rel/deep/new:ro", "-v", src + ":/lastabs", "-v",
                   file + ":/etc/lastrel", "-v", src + ":/mnt/new", "-v", file + ":/var/run/x", "demo", "sh", "-c",
                   "cat /abs/new/f /rel/deep/new/f /lastabs/f /etc/lastrel /mnt/new/f /var/run/x /run/x;"
                   "echo t > /root/t && cat /root/t"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "bound\nbound\nbound\nbound\nbound\nbound\nbound\nt\n") << o.err;
  struct stat st;
  if (::stat("/etc/resolv.conf", &st) == 0 && S_ISREG(st.st_mode)) {
    o = run({"demo", "cat", "/etc/resolv.conf"});
    EXPECT_EQ(o.out, ReadFile("/etc/resolv.conf")) << o.err;
  }
  EXPECT_EQ(hostSnapshot(), before) << "something outside the image's root filesystem changed";
  // A mount point that lands below the sandbox's own /tmp is bwrap's to make,
  // in that tmpfs; elsewhere it is made in the image.
  EXPECT_EQ(isDir(rootfs_ + outside + "/new"), !outside.starts_with("/tmp/"));
  EXPECT_TRUE(isDir(rootfs_ + "/oldroot" + outside + "/new"));
  EXPECT_EQ(harness::ReadLink(rootfs_ + "/mnt"), "/oldroot" + outside) << "the links stay as they are";
}

// bwrap mounts its own /proc and /dev before the other mounts, and walks each
// destination in that tree: a destination that an image's link leads into
// /proc (whose links reach the host's root) or /dev (whose fd, stdin, stdout,
// stderr and core lead into /proc) would let bwrap create host paths. Such a
// run is refused before anything is made anywhere.
TEST_F(Sandbox, DestinationsIntoTheSandboxsProcOrDevAreRefused) {
  const std::string sentinel = t_ / "sentinel";
  const char* homeVar = std::getenv("HOME");
  const std::string home = homeVar ? homeVar : ::getpwuid(::getuid())->pw_dir;
  for (const std::string& dir : {sentinel, t_ / "src"})
    ASSERT_TRUE(std::filesystem::create_directories(dir) || std::filesystem::is_directory(dir)) << dir;
  harness::WriteFile(t_ / "file", "");
  ASSERT_FALSE(Exists(home + "/PWNED")) << "left over from an earlier run";
  struct stat st;
  const bool resolvConf = ::stat("/etc/resolv.conf", &st) == 0 && S_ISREG(st.st_mode);

  // The link forms, each aimed at a host directory through the host's root.
  struct Form {
    std::string target;  // "UP/" stands for the way up from the link to the root
  } forms[] = {
      {"/proc/self/root/oldroot" + home + "/PWNED"},     {"/proc/1/root/oldroot" + sentinel + "/PWNED"},
      {"/proc/self/cwd/oldroot" + sentinel + "/PWNED"},  {"UP/proc/thread-self/root/oldroot" + sentinel + "/PWNED"},
      {"/dev/fd/../root/oldroot" + sentinel + "/PWNED"},
  };
  // Where the link sits, and the destination it is met by.
  struct Place {
    std::string link, dest;
    std::vector<std::string> args;
    bool needsResolvConf = false;
  } places[] = {
      {"tmp", "/tmp", {}},
      {"root", "/root", {}},
      {"etc", "/etc/resolv.conf", {}, true},
      {"etc/resolv.conf", "/etc/resolv.conf", {}, true},
      {"data", "/data", {"-v", t_ / "src:/data"}},
      {"data", "/data", {"-v", t_ / "file:/data"}},
      {"data", "/data", {"-v", t_ / "src:/data:ro"}},
      {"data", "/data", {"--tmpfs", "/data"}},
      {"data", "/data/sub", {"-v", t_ / "src:/data/sub"}},
  };
  auto imageSnapshot = [&] { return harness::Tree(rootfs_, {.changed = true}); };
  for (const Place& p : places) {
    if (p.needsResolvConf && !resolvConf) continue;
    for (const Form& f : forms) {
      std::string target = f.target;
      if (target.starts_with("UP/")) {
        std::string up;
        for (char c : p.link)
          if (c == '/') up += "../";
        target = up + target.substr(3);
      }
      const std::string link = rootfs_ + "/" + p.link;
      if (p.link == "etc") {
        ASSERT_EQ(::rename(link.c_str(), (link + ".away").c_str()), 0);
      }
      ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
      const std::string host = hostSnapshot(), image = imageSnapshot();

      std::vector<std::string> args = p.args;
      args.insert(args.end(), {"demo", "true"});
      Outcome o = run(args);
      const std::string what = p.link + " -> " + target + " with " + (args.size() > 2 ? args[1] : "nothing");
      EXPECT_EQ(o.status, 125) << what;
      EXPECT_EQ(o.out, "") << what;
      EXPECT_TRUE(o.err.starts_with("kestrune: mount destination " + p.dest + " leads into the sandbox's /"))
          << what << "\n"
          << o.err;
      EXPECT_EQ(lines(o.err).size(), 1u) << o.err;
      EXPECT_TRUE(hostSnapshot() == host) << what << ": the host changed";
      EXPECT_TRUE(imageSnapshot() == image) << what << ": the image changed";
      EXPECT_FALSE(Exists(home + "/PWNED")) << what;

      ASSERT_EQ(::unlink(link.c_str()), 0);
      if (p.link == "etc") {
        ASSERT_EQ(::rename((link + ".away").c_str(), link.c_str()), 0);
      }
    }
  }
  // The message names the destination as written and where it leads.
  ASSERT_EQ(::symlink(("/proc/self/root/oldroot" + sentinel).c_str(), (rootfs_ + "/tmp").c_str()), 0);
  Outcome o = run({"demo", "true"});
  EXPECT_EQ(o.err, "kestrune: mount destination /tmp leads into the sandbox's /proc: /proc/self/root/oldroot" +
                       sentinel + "\n");
  ASSERT_EQ(::unlink((rootfs_ + "/tmp").c_str()), 0);
  o = run({"--tmpfs", "/dev/fd/3", "demo", "true"});
  EXPECT_EQ(o.err, "kestrune: mount destination /dev/fd/3 leads into the sandbox's /dev/fd: /dev/fd/3\n");
  EXPECT_EQ(o.status, 125);
}

// A writable bind lets the image's command leave links in a host directory;
// bwrap would follow one that a later destination passes through.
TEST_F(Sandbox, LinksLeftInABoundDirectory) {
  const std::string sentinel = t_ / "sentinel", proj = t_ / "proj";
  for (const std::string& dir : {sentinel, proj})
    ASSERT_TRUE(std::filesystem::create_directories(dir) || std::filesystem::is_directory(dir)) << dir;
  Outcome o = run({"-v", proj + ":/src", "demo", "ln", "-s", "/oldroot" + sentinel, "/src/cache"});
  ASSERT_EQ(o.status, 0) << o.err;
  std::string before = hostSnapshot();
  o = run({"-v", proj + ":/src", "--tmpfs", "/src/cache/PWNED", "demo", "true"});
  EXPECT_EQ(o.status, 125);
  EXPECT_EQ(o.err, "kestrune: mount destination /src/cache/PWNED leads through the link " + proj +
                       "/cache of the bind at /src\n");
  EXPECT_EQ(hostSnapshot(), before);
  EXPECT_FALSE(Exists(sentinel + "/PWNED"));
  // Without the link the same run works; bwrap makes the mount point in the
  // bound directory, as it always has.
  ASSERT_EQ(::unlink((proj + "/cache").c_str()), 0);
  o = run({"-v", proj + ":/src", "--tmpfs", "/src/cache/x", "demo", "true"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(isDir(proj + "/cache/x"));
}

// Destinations in the sandbox's /dev as written keep working, and a mount
// point has the kind of its source: a directory only for a directory.
TEST_F(Sandbox, DevicesAndMountPointKinds) {
  Outcome o = run({"-v", "/dev/null:/dev/x", "-v", "/dev/zero:/dev/kvm", "demo", "sh", "-c",
                   "test -c /dev/x && test -c /dev/kvm && echo ok"});
  EXPECT_EQ(o.out, "ok\n") << o.err;
  EXPECT_FALSE(Exists(rootfs_ + "/dev/x")) << "bwrap makes it in its own /dev";

  ASSERT_EQ(::mkfifo((t_ / "fifo").c_str(), 0600), 0);
  for (int round = 0; round < 2; ++round) {
    o = run({"-v", "/dev/null:/x", "-v", t_ / "fifo:/p", "demo", "sh", "-c", "test -c /x && test -p /p && echo ok"});
    EXPECT_EQ(o.status, 0) << "round " << round << ": " << o.err;
    EXPECT_EQ(o.out, "ok\n");
    // Empty files, whatever the sources are.
    for (const char* point : {"/x", "/p"})
      EXPECT_EQ(harness::Tree(rootfs_ + point, {.modified = false}), ". f 644 0\n") << point;
  }
}

// Parallel builds start many runs of one image at once.
TEST_F(Sandbox, ConcurrentRunsOfAFreshImage) {
  harness::WriteFile(t_ / "file", "x\n");
  for (int round = 0; round < 3; ++round) {
    std::string name = "fresh" + std::to_string(round);
    ASSERT_TRUE(harness::MakeImage(home(), name));
    std::vector<Outcome> outcomes(12);
    std::vector<std::thread> runs;
    for (Outcome& out : outcomes)
      runs.emplace_back([&, name] {
        out = run({"-v", t_ / "file" + ":/etc/deep/conf:ro", "-v", t_.path() + ":/srv/a/b", "--tmpfs", "/scratch/x",
                   name, "cat", "/etc/deep/conf"});
      });
    for (auto& r : runs) r.join();
    for (const Outcome& out : outcomes) {
      EXPECT_EQ(out.status, 0) << out.err;
      EXPECT_EQ(out.out, "x\n");
    }
  }
}

// A store of its own for an image built to break out, beside the busybox
// image "probe", whose run shows that run works here at all.
class HostileImage : public harness::StoreTest {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_BWRAP();
    ASSERT_TRUE(harness::MakeImage(home(), "probe")) << "busybox is missing";
    Outcome o = kestrune({"run", "--rm", "probe", "true"});
    ASSERT_EQ(o.status, 0) << o.err;
  }
};

// An image built to break out: links pointing outside at every component of
// a mount destination, device files, a 4,000-deep directory tree, names with
// line feeds and invalid UTF-8. run and images stay correct, and nothing
// outside the image is created or changed.
TEST_F(HostileImage, RunAndImagesStayCorrectAndNothingOutsideChanges) {
  ASSERT_TRUE(harness::MakeImage(home(), "hostile")) << "busybox is missing";
  const std::string root = home() + "/images/hostile/rootfs";
  const std::string outside = t_ / "outside";
  ASSERT_TRUE(harness::MakeDirs(outside + "/a/b"));
  ASSERT_TRUE(harness::MakeDirs(t_ / "src"));
  harness::WriteFile(outside + "/marker", "keep\n");
  harness::WriteFile(t_ / "src/f", "bound\n");

  // For the destination /l1/a/b/c, a link to the outside at each component in
  // turn, absolute and relative.
  std::vector<std::string> args = {"run", "--rm"};
  std::string script;
  const std::string climb = "../../../../../../../../../../../../../../../../../..";
  const char* parts[] = {"a", "a/b", "a/b/c"};
  int n = 0;
  for (const char* part : parts) {
    for (bool absolute : {true, false}) {
      std::string top = "l" + std::to_string(n++);
      std::string at = root + "/" + top + "/" + part;
      ASSERT_TRUE(harness::MakeDirs(at.substr(0, at.rfind('/'))));
      std::string target = absolute ? outside : climb + outside;
      ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
      args.insert(args.end(), {"-v", t_ / "src" + ":/" + top + "/a/b/c/mnt"});
      script += "cat /" + top + "/a/b/c/mnt/f;";
    }
  }
  // A file bind whose last component is a link outside.
  ASSERT_EQ(::symlink((outside + "/victim").c_str(), (root + "/etc/victim").c_str()), 0);
  args.insert(args.end(), {"-v", t_ / "src/f" + ":/etc/victim"});
  script += "cat /etc/victim;";

  // Device files, where root may make them: a run never opens them.
  if (::geteuid() == 0) {
    ASSERT_EQ(::mknod((root + "/dev-null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(::mknod((root + "/dev-disk").c_str(), S_IFBLK | 0600, makedev(8, 0)), 0);
  }
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);

  // A tree far deeper than a path can name in one go.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int depth = 0; depth < 4000 && fd >= 0; ++depth) {
    ::mkdirat(fd, "d", 0755);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  ::close(fd);

  // Names no user types.
  const std::string odd[] = {"new\nline", "bad\xff\xfe", "\xc3\x28", "-rf", " "};
  for (const std::string& name : odd) {
    harness::WriteFile(root + "/" + name, "odd\n");
    ASSERT_TRUE(harness::MakeDirs(home() + "/images/" + name + "/rootfs"));
  }
  ASSERT_TRUE(harness::MakeDirs(home() + "/images/ok\nname/rootfs"));

  std::string before = snapshot(root);
  args.insert(args.end(), {"-v", t_ / "src" + ":/dir\nwith/mnt", "hostile", "sh", "-c",
                           script + "cat '/dir\nwith/mnt/f' '/new\nline' /bad*; ls /d/d/d/d"});
  Outcome o = kestrune(args);
  EXPECT_EQ(o.status, 0) << o.err;
  std::string want;
  for (int i = 0; i < 7; ++i) want += "bound\n";
  EXPECT_EQ(o.out, want + "bound\nodd\nodd\nd\n") << o.err;

  // A destination too long to name in one path fails with one error line.
  std::string deep;
  for (int i = 0; i < 3000; ++i) deep += "/d";
  o = kestrune({"run", "--rm", "-v", t_ / "src" + ":" + deep + "/mnt", "hostile", "true"});
  EXPECT_EQ(o.status, 125);
  EXPECT_EQ(harness::ErrorLines(o.err), 1) << o.err.substr(0, 300);
  EXPECT_EQ(o.err.back(), '\n');
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1);

  EXPECT_TRUE(snapshot(root) == before) << "something outside the image's root filesystem changed";
  EXPECT_EQ(ReadFile(outside + "/marker"), "keep\n");
  EXPECT_EQ(harness::Entries(outside), (std::vector<std::string>{"a", "marker"}));

  Outcome listed = kestrune({"images"});
  EXPECT_EQ(listed.out, "hostile\nprobe\n");
  EXPECT_EQ(listed.status, 0) << listed.err;
  // The odd image names are refused as names, not looked up.
  o = kestrune({"run", "--rm", "ok\nname", "true"});
  EXPECT_EQ(o.err, "kestrune: invalid image name: \"ok\\nname\"\n");
  EXPECT_EQ(o.status, 125);
}

}  // namespace
