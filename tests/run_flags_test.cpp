// The flags of run, each with its line of the usage text and exactly what it
// adds to the vector bwrap is started with, as a stand-in for bwrap records
// it: the whole way from the command line to the vector, mount points and
// the image's store included.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

using harness::Exec;
using harness::Invocation;
using harness::Outcome;

namespace {

// Where a flag's words go in the vector of a plain run: the root's words
// and the working directory are replaced, mounts and variables added after
// the plain run's own.
enum class Place { Root, Mounts, Env, Workdir };

class RunFlags : public harness::StoreTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness::MakeImage(home(), "demo")) << "busybox is missing";
    ASSERT_EQ(::mkdir((t_ / "bin").c_str(), 0755), 0);
    harness::WriteFile(t_ / "bin/bwrap",
                       "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + harness::Q(t_ / "vector") + "\nprintf S >&6\n", 0755);
  }

  // The vector of `kestrune run --rm FLAGS demo true`, entry 0 "bwrap"; no
  // word of the cases holds a line feed.
  std::vector<std::string> vector(const std::vector<std::string>& flags) const {
    Invocation i;
    i.args = {"run", "--rm"};
    i.args.insert(i.args.end(), flags.begin(), flags.end());
    i.args.insert(i.args.end(), {"demo", "true"});
    i.env = env();
    i.env.path = harness::PathWith(t_ / "bin");
    i.env.vars["TERM"] = "xterm-kt";
    i.env.vars["FOO"] = "host foo";
    ::unlink((t_ / "vector").c_str());
    Outcome o = Exec(i);
    EXPECT_EQ(o.err, "") << ::testing::PrintToString(flags);
    EXPECT_EQ(o.status, 0) << ::testing::PrintToString(flags);
    std::vector<std::string> v = {"bwrap"};
    const std::string recorded = harness::ReadFile(t_ / "vector");
    for (size_t start = 0, nl; (nl = recorded.find('\n', start)) != std::string::npos; start = nl + 1)
      v.push_back(recorded.substr(start, nl - start));
    return v;
  }
};

// The section of the usage text that holds the run flags' lines.
std::string runFlagLines() {
  const std::string usage = harness::Exec(std::vector<std::string>{"help"}).out;
  const size_t from = usage.find("Run flags:\n") + 11;
  return usage.substr(from, usage.find("\n\n", from) + 1 - from);
}

TEST_F(RunFlags, WhatEachAddsToTheVector) {
  const std::string src = t_ / "src", specs = t_ / "cdi", rootfs = images() + "/demo/rootfs";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(specs.c_str(), 0755), 0);
  harness::WriteFile(specs + "/gpu.json",
                     R"({"cdiVersion":"0.5.0","kind":"acme.com/gpu","devices":[{"name":"0","containerEdits":{)"
                     R"("env":["GPU=0"],"deviceNodes":[{"path":"/dev/gpu0","hostPath":"/dev/null"}]}}]})");
  harness::WriteFile(t_ / "ci.env", "A=2\n");

  // The plain run, whole: the image's root as the directory the mount
  // points were made in, and the host's resolver configuration where it
  // has one.
  const std::vector<std::string> plain = vector({});
  std::vector<std::string> want = {"bwrap",
                                   "--unshare-user",
                                   "--unshare-pid",
                                   "--die-with-parent",
                                   "--uid",
                                   "0",
                                   "--gid",
                                   "0",
                                   "--ro-bind-fd",
                                   "8",
                                   "/",
                                   "--proc",
                                   "/proc",
                                   "--dev",
                                   "/dev",
                                   "--tmpfs",
                                   "/tmp",
                                   "--tmpfs",
                                   "/root",
                                   "--ro-bind",
                                   "/dev/null",
                                   "/proc/keys",
                                   "--ro-bind",
                                   "/dev/null",
                                   "/proc/key-users"};
  struct stat st;
  if (::stat("/etc/resolv.conf", &st) == 0 && S_ISREG(st.st_mode))
    want.insert(want.end(), {"--ro-bind", "/etc/resolv.conf", "/etc/resolv.conf"});
  want.insert(want.end(), {"--clearenv", "--setenv", "HOME", "/root", "--setenv", "PATH",
                           "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "--chdir", "/", "--cap-drop",
                           "CAP_SYS_ADMIN", "--seccomp", "3", "--", "/proc/self/fd/4", "true"});
  ASSERT_EQ(plain, want);

  // Each flag, in the order of the usage text; a flag's line stands with its
  // first case, and a hidden flag has none.
  using Adds = std::vector<std::pair<Place, std::vector<std::string>>>;
  struct Case {
    std::vector<std::string> flags;
    std::string usage;
    Adds adds;
  } cases[] = {
      {{"-v", src + ":/data"},
       "  -v, --volume SRC:DEST[:ro]   bind mount (repeatable; -v and --tmpfs apply in flag order)\n",
       {{Place::Mounts, {"--bind", src, "/data"}}}},
      {{"--volume=" + src + ":/data:ro"}, "", {{Place::Mounts, {"--ro-bind", src, "/data"}}}},
      {{"-v", src + ":/data:rw", "-v", src + ":/more"},
       "",
       {{Place::Mounts, {"--bind", src, "/data", "--bind", src, "/more"}}}},
      {{"--tmpfs", "/scratch", "-v", src + ":/scratch/in"},
       "      --tmpfs DEST             empty tmpfs at DEST (repeatable)\n",
       {{Place::Mounts, {"--tmpfs", "/scratch", "--bind", src, "/scratch/in"}}}},
      {{"--device", "/dev/null"},
       "      --device PATH            the host's device node PATH, usable at PATH inside (repeatable)\n",
       {{Place::Mounts, {"--dev-bind", "/dev/null", "/dev/null"}}}},
      {{"--tmpfs", "/t", "--device", "acme.com/gpu=0", "--cdi-spec-dir", specs},
       "",
       {{Place::Mounts, {"--tmpfs", "/t", "--dev-bind", "/dev/null", "/dev/gpu0"}},
        {Place::Env, {"--setenv", "GPU", "0"}}}},
      {{"--writable-tmpfs"}, "", {{Place::Root, {"--overlay-src", rootfs, "--tmp-overlay", "/"}}}},
      {{"-e", "A=1", "--env", "FOO", "-e", "FO*"},
       "  -e, --env KEY=VALUE          set an environment variable (KEY alone copies it from the host)\n",
       {{Place::Env, {"--setenv", "A", "1", "--setenv", "FOO", "host foo", "--setenv", "FOO", "host foo"}}}},
      {{"--env-file", t_ / "ci.env", "-e", "A=3"}, "", {{Place::Env, {"--setenv", "A", "2", "--setenv", "A", "3"}}}},
      {{"-w", "/work"},
       "  -w, --workdir DIR            working directory inside the sandbox (default /)\n",
       {{Place::Workdir, {"/work"}}}},
      {{"--workdir=/tmp/build"}, "", {{Place::Mounts, {"--dir", "/tmp/build"}}, {Place::Workdir, {"/tmp/build"}}}},
      {{"--rm"}, "      --rm                     remove the instance afterwards (currently required)\n", {}},
      {{"-i"}, "  -i, --interactive            the command reads your standard input (default: the null device)\n", {}},
      {{"--interactive"}, "", {}},
      {{"-t", "-e", "TERM=dumb"},
       "  -t, --tty                    the command uses your terminal as its own\n",
       {{Place::Env, {"--setenv", "TERM", "xterm-kt", "--setenv", "TERM", "dumb"}}}},
      {{"--tty"}, "", {{Place::Env, {"--setenv", "TERM", "xterm-kt"}}}},
      {{"-it"}, "", {{Place::Env, {"--setenv", "TERM", "xterm-kt"}}}},
      {{"-ti"}, "", {{Place::Env, {"--setenv", "TERM", "xterm-kt"}}}},
  };
  const auto at = [&](std::string_view word) {
    return static_cast<std::ptrdiff_t>(std::ranges::find(plain, word) - plain.begin());
  };
  std::string usage;
  for (const Case& c : cases) {
    usage += c.usage;
    std::vector<std::string> expected = plain;
    // From the last place to the first, so that each keeps its index.
    for (auto add = c.adds.rbegin(); add != c.adds.rend(); ++add) {
      const auto& [place, words] = *add;
      auto pos = expected.begin();
      switch (place) {
        case Place::Root: pos = expected.erase(pos + at("--ro-bind-fd"), pos + at("--ro-bind-fd") + 3); break;
        case Place::Mounts: pos += at("--clearenv"); break;
        case Place::Env: pos += at("--chdir"); break;
        case Place::Workdir: pos = expected.erase(pos + at("--chdir") + 1); break;
      }
      expected.insert(pos, words.begin(), words.end());
    }
    EXPECT_EQ(vector(c.flags), expected) << ::testing::PrintToString(c.flags);
  }
  EXPECT_EQ(usage, runFlagLines());
}

}  // namespace
