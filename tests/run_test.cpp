// kestrune run against the real bwrap, on small busybox images the tests
// build themselves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "harness.h"

using harness::Exec;
using harness::Exists;
using harness::Invocation;
using harness::Outcome;
using harness::ReadFile;
using harness::Sh;
using harness::ShOut;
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
class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!harness::BwrapWorks()) GTEST_SKIP() << "bwrap cannot make a user namespace here";
    home_ = t_ / "store";
    ASSERT_TRUE(harness::MakeImage(home_, "demo"));
    rootfs_ = home_ + "/images/demo/rootfs";
  }

  Invocation inv(std::vector<std::string> args) {
    Invocation i;
    i.args = {"run", "--rm"};
    i.args.insert(i.args.end(), args.begin(), args.end());
    i.env.vars["KESTRUNE_HOME"] = home_;
    i.env.vars["HOME"] = t_.path();
    return i;
  }
  Outcome run(std::vector<std::string> args) { return Exec(inv(std::move(args))); }

  // Everything under the test's directory but the image's root filesystem,
  // with kinds, modes, sizes and times, to tell whether the host changed.
  std::string hostSnapshot() {
    return ShOut("find '" + t_.path() + "' -path '" + rootfs_ + "' -prune -o -printf '%p %y %m %s %T@ %C@\\n' | sort");
  }

  TempDir t_;
  std::string home_, rootfs_;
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

TEST_F(Sandbox, BwrapEndedBySignal) {
  TempDir fake;
  harness::WriteFile(fake / "bwrap", "#!/bin/sh\nkill -KILL $$\n", 0755);
  Invocation i = inv({"demo", "true"});
  i.env.path = fake.path() + ":" + harness::ShOut("printf %s \"$PATH\"");
  Outcome o = Exec(i);
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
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
  ASSERT_EQ(Sh("mkdir -p '" + t_.path() + "/host' && echo from-host > '" + t_.path() + "/host/f'"), 0);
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
  EXPECT_EQ(ShOut("stat -c %a '" + rootfs_ + "/etc/app'"), "755\n");
  EXPECT_EQ(ShOut("stat -c %a '" + rootfs_ + "/etc/app/conf'"), "644\n");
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

TEST_F(Sandbox, HostResolverConfiguration) {
  struct stat st;
  if (::stat("/etc/resolv.conf", &st) != 0 || !S_ISREG(st.st_mode)) GTEST_SKIP() << "no /etc/resolv.conf here";
  Outcome o = run({"demo", "cat", "/etc/resolv.conf"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, ReadFile("/etc/resolv.conf"));
}

TEST_F(Sandbox, FailuresBeforeTheStart) {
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
      i.env.vars["KESTRUNE_HOME"] = home_;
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

  // A relative store root reaches the engine, which wants an absolute rootfs.
  Invocation i;
  i.args = {"run", "--rm", "demo", "true"};
  i.env.vars["KESTRUNE_HOME"] = "store";
  i.cwd = t_.path();
  Outcome o = Exec(i);
  EXPECT_EQ(o.status, 125);
  EXPECT_EQ(o.err, "kestrune: rootfs must be an absolute path: store/images/demo/rootfs\n");
}

// An image comes from an outside archive and may hold links that point
// anywhere on the host. Whatever they say, a run creates and changes nothing
// outside the image's root filesystem, and the mounts land where the
// sandboxed command looks for them.
TEST_F(Sandbox, HostileLinksStayInside) {
  std::string outside = t_ / "outside";  // stands for any host directory
  std::string climb = "../../../../../../../../../../../../../../../..";
  ASSERT_EQ(Sh("mkdir -p '" + outside + "' '" + t_.path() + "/src' '" + rootfs_ + "/var' '" + rootfs_ + "/run'"), 0);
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
  EXPECT_TRUE(isDir(rootfs_ + outside + "/new"));
  EXPECT_TRUE(isDir(rootfs_ + "/oldroot" + outside + "/new"));
  EXPECT_EQ(ShOut("readlink '" + rootfs_ + "/mnt'"), "/oldroot" + outside + "\n") << "the links stay as they are";
}

// Parallel builds start many runs of one image at once.
TEST_F(Sandbox, ConcurrentRunsOfAFreshImage) {
  harness::WriteFile(t_ / "file", "x\n");
  for (int round = 0; round < 3; ++round) {
    std::string name = "fresh" + std::to_string(round);
    ASSERT_TRUE(harness::MakeImage(home_, name));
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

}  // namespace
