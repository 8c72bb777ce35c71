#include "cli/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sys/tempdir_test.h"

namespace cli {
namespace {

using engine::Mount;
using engine::MountBind;
using engine::MountRoBind;
using engine::MountTmpfs;

getenvFunc fakeEnv(std::map<std::string, std::string> vars) {
  return [vars](const std::string& key) {
    auto it = vars.find(key);
    return it == vars.end() ? std::string() : it->second;
  };
}

sys::Result<runOptions> parse(const Args& args) { return parseRun(args, fakeEnv({{"FOO", "host foo"}})); }

std::string parseError(const Args& args) {
  auto r = parse(args);
  return r ? "(no error)" : r.error().Message();
}

TEST(ParseRun, FailuresInOrder) {
  const std::string net = "kestrune has no network isolation; the sandbox binds host ports directly";
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{}, "persistent instances are not implemented yet; run with --rm"},
      {{"alpine", "sh"}, "persistent instances are not implemented yet; run with --rm"},
      {{"alpine", "--rm", "sh"}, "persistent instances are not implemented yet; run with --rm"},
      {{"--rm=false", "alpine", "sh"}, "persistent instances are not implemented yet; run with --rm"},
      {{"--rm"}, "no image specified"},
      {{"--rm", "--"}, "no image specified"},
      {{"--rm", "alpine"}, "no command specified (kestrune images carry no default command yet)"},
      {{"--rm", "-w", "rel", "alpine", "sh"}, "workdir must be an absolute path: rel"},
      {{"--rm=1", "-w", "-x", "a", "b"}, "workdir must be an absolute path: -x"},
      {{"-w", "rel"}, "persistent instances are not implemented yet; run with --rm"},
      {{"--rm", "-w", "rel", "alpine"}, "no command specified (kestrune images carry no default command yet)"},
      // The flag syntax itself is the parser's (flags_test.cpp); these show it is wired.
      {{"--help", "--rm"}, "flag: help requested"},
      {{"-w"}, "flag needs an argument: -w"},
      // Refused flags in their three spellings; the text after them is never looked at.
      {{"-p", "8080:80", "--rm", "alpine", "sh"}, "invalid boolean flag p: flag -p is not supported: " + net},
      {{"--publish=8080:80"}, "invalid boolean value \"8080:80\" for -publish: flag -publish is not supported: " + net},
      {{"--detach"},
       "invalid boolean flag detach: flag -detach is not supported: detached instances are not implemented yet"},
      {{"-d"}, "invalid boolean flag d: flag -d is not supported: detached instances are not implemented yet"},
      {{"--network", "host"},
       "invalid boolean flag network: flag -network is not supported: the network is the host's by contract; there is "
       "nothing to configure"},
      {{"--memory=1g"},
       "invalid boolean value \"1g\" for -memory: flag -memory is not supported: kestrune does not manage resources; "
       "use "
       "the host's limits (e.g. systemd)"},
      {{"-cpus"},
       "invalid boolean flag cpus: flag -cpus is not supported: kestrune does not manage resources; use the host's "
       "limits (e.g. systemd)"},
      {{"--user", "1000"},
       "invalid boolean flag user: flag -user is not supported: the sandbox always runs uid 0 mapped to the calling "
       "user"},
      // Only the first bad flag counts.
      {{"-v", "/a", "--detach"}, "invalid value \"/a\" for flag -v: invalid volume \"/a\", expected SRC:DEST[:ro]"},
      {{"--detach", "-v", "/a"},
       "invalid boolean flag detach: flag -detach is not supported: detached instances are not implemented yet"},
      // Mount texts, as the parser wraps them.
      {{"--volume=/a"}, "invalid value \"/a\" for flag -volume: invalid volume \"/a\", expected SRC:DEST[:ro]"},
      {{"-v", "/a:/b:ro:x"},
       "invalid value \"/a:/b:ro:x\" for flag -v: invalid volume \"/a:/b:ro:x\", expected SRC:DEST[:ro]"},
      {{"-v", "/a:/b:RO"},
       "invalid value \"/a:/b:RO\" for flag -v: invalid volume option \"RO\" in \"/a:/b:RO\", only 'ro' and 'rw' are "
       "supported"},
      {{"-v", "/a:/b:"},
       "invalid value \"/a:/b:\" for flag -v: invalid volume option \"\" in \"/a:/b:\", only 'ro' and 'rw' are "
       "supported"},
      {{"-v", "a:/b"}, "invalid value \"a:/b\" for flag -v: volume source must be an absolute path: a"},
      {{"-v", ":/b"}, "invalid value \":/b\" for flag -v: volume source must be an absolute path: "},
      {{"-v", "/a:b:x"},
       "invalid value \"/a:b:x\" for flag -v: invalid volume option \"x\" in \"/a:b:x\", only 'ro' and 'rw' are "
       "supported"},
      {{"-v", "a:b:x"},
       "invalid value \"a:b:x\" for flag -v: invalid volume option \"x\" in \"a:b:x\", only 'ro' and 'rw' are "
       "supported"},
      {{"-v", "a:b"}, "invalid value \"a:b\" for flag -v: volume source must be an absolute path: a"},
      {{"-v", "/a:b"}, "invalid value \"/a:b\" for flag -v: volume destination must be an absolute path: b"},
      {{"-v", "/a:"}, "invalid value \"/a:\" for flag -v: volume destination must be an absolute path: "},
      {{"--tmpfs", "tmp"}, "invalid value \"tmp\" for flag -tmpfs: tmpfs destination must be an absolute path: tmp"},
      {{"--tmpfs="}, "invalid value \"\" for flag -tmpfs: tmpfs destination must be an absolute path: "},
  };
  for (const Case& c : cases) EXPECT_EQ(parseError(c.args), c.want) << ::testing::PrintToString(c.args);
}

TEST(ParseRun, Accepted) {
  auto r = parse({"--rm",
                  "-v",
                  "/a:/b",
                  "--tmpfs",
                  "/t",
                  "--volume",
                  "/c:/d:ro",
                  "-v=/e:/f:rw",
                  "--tmpfs=/x/../y/",
                  "-e",
                  "A=1",
                  "--env",
                  "A=2",
                  "-e",
                  "FOO",
                  "-e",
                  "UNSET",
                  "-e",
                  "K=v=w",
                  "-e",
                  "E=",
                  "-e",
                  "=x",
                  "-e",
                  "",
                  "-w",
                  "/x",
                  "--workdir=/y//",
                  "alpine",
                  "ls",
                  "-l",
                  "-v",
                  "/x:/y",
                  "--",
                  "--rm"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(r->Mounts, ::testing::ElementsAre(Mount{MountBind, "/a", "/b"}, Mount{MountTmpfs, "", "/t"},
                                                Mount{MountRoBind, "/c", "/d"}, Mount{MountBind, "/e", "/f"},
                                                Mount{MountTmpfs, "", "/x/../y/"}));
  std::vector<std::pair<std::string, std::string>> env;
  for (const auto& e : r->Env) env.emplace_back(e.Key, e.Value);
  EXPECT_THAT(
      env, ::testing::ElementsAre(
               std::pair<std::string, std::string>{"A", "1"}, std::pair<std::string, std::string>{"A", "2"},
               std::pair<std::string, std::string>{"FOO", "host foo"}, std::pair<std::string, std::string>{"UNSET", ""},
               std::pair<std::string, std::string>{"K", "v=w"}, std::pair<std::string, std::string>{"E", ""},
               std::pair<std::string, std::string>{"", "x"}, std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(r->Workdir, "/y//");
  EXPECT_EQ(r->Image, "alpine");
  EXPECT_THAT(r->Command, ::testing::ElementsAre("ls", "-l", "-v", "/x:/y", "--", "--rm"));
}

TEST(ParseRun, Positionals) {
  struct Case {
    Args args;
    std::string image;
    std::vector<std::string> command;
    std::string workdir;
  } cases[] = {
      {{"--rm", "--", "alpine", "sh"}, "alpine", {"sh"}, ""},
      {{"--rm", "alpine", "--", "sh"}, "alpine", {"--", "sh"}, ""},
      {{"-rm", "-w", "", "Alpine", ""}, "Alpine", {""}, ""},
      {{"--rm=t", "-w", "/x", "-w", "/y", "-", "-c"}, "-", {"-c"}, "/y"},
      {{"--rm", "--rm", "false", "sh"}, "false", {"sh"}, ""},
  };
  for (const Case& c : cases) {
    auto r = parse(c.args);
    ASSERT_TRUE(r) << ::testing::PrintToString(c.args) << r.error().Message();
    EXPECT_EQ(r->Image, c.image);
    EXPECT_EQ(r->Command, c.command);
    EXPECT_EQ(r->Workdir, c.workdir);
  }
}

TEST(ParseRun, GetenvOnlyForBareKeys) {
  std::vector<std::string> asked;
  auto r = parseRun({"--rm", "-e", "A=1", "-e", "B", "-e", "B", "img", "sh"}, [&](const std::string& k) {
    asked.push_back(k);
    return "v" + k;
  });
  ASSERT_TRUE(r);
  EXPECT_THAT(asked, ::testing::ElementsAre("B", "B"));
  EXPECT_EQ(r->Env[1].Value, "vB");
}

TEST(FlagValues, FailingSetsChangeNothing) {
  std::vector<Mount> mounts;
  mountFlag tmpfs(&mounts, true);
  EXPECT_FALSE(tmpfs.Set("rel"));
  EXPECT_TRUE(mounts.empty()) << "a failing Set appends nothing";

  refusedFlag p("p", "why");
  EXPECT_TRUE(p.IsBoolFlag());
  EXPECT_EQ(p.Set("true").error().Message(), "flag -p is not supported: why");
}

class HostMounts : public ::testing::Test {
 protected:
  sys::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(HostMounts, OnlyARegularFileIsBound) {
  std::ofstream(dir_ + "/file") << "nameserver 192.0.2.1\n";
  ASSERT_EQ(::symlink((dir_ + "/file").c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/nothing").c_str(), (dir_ + "/dangling").c_str()), 0);
  ASSERT_EQ(::mkdir((dir_ + "/dir").c_str(), 0755), 0);
  const std::vector<Mount> user = {{MountBind, "/a", "/etc/resolv.conf"}, {MountTmpfs, "", "/t"}};
  const Mount host{MountRoBind, "/etc/resolv.conf", "/etc/resolv.conf"};
  struct Case {
    std::string path;
    bool bound;
  } cases[] = {{"file", true}, {"link", true}, {"dangling", false}, {"dir", false}, {"missing", false}};
  for (const Case& c : cases) {
    auto got = hostMountsFrom(dir_ + "/" + c.path, user);
    std::vector<Mount> want = user;
    if (c.bound) want.insert(want.begin(), host);
    EXPECT_EQ(got, want) << c.path;
  }
  EXPECT_THAT(hostMountsFrom(dir_ + "/missing", {}), ::testing::IsEmpty());
}

}  // namespace
}  // namespace cli
