/*
 * Checks the run command from its argument list to the mounts and variables the sandbox is to get.
 * Most tests are tables of argument lists, each with the exact message or result expected; the
 * later stages, applyCdi and sandboxEnv, are fed with parsed options or with hand-made layers.
 * Host variables are looked up through functions passed to parseRun, so the machine's own
 * environment does not decide the results. The device tests do use the real /dev/null and
 * /dev/zero, and spec and environment files are written to temporary directories.
 */
#include "cli/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal.h"
#include "cli/run_flags.h"
#include "sys/tempdir_test.h"

namespace cli {
namespace {

using engine::Mount;
using engine::MountMode;

// The lambda holds its own copy of the map, so it outlives the argument. A missing key gives the
// empty text, which is what GetenvFunc promises for an unset variable.
GetenvFunc fakeEnv(std::map<std::string, std::string> vars) {
  return [vars](const std::string& key) {
    auto it = vars.find(key);
    return it == vars.end() ? std::string() : it->second;
  };
}

// FOO is the one variable set on this host; any other bare key comes out empty. Tests that expand
// PREFIX* pass parseRun a third argument with the whole environment.
sys::Result<RunOptions> parse(const Args& args) { return parseRun(args, fakeEnv({{"FOO", "host foo"}})); }

std::string parseError(const Args& args) {
  auto r = parse(args);
  // The placeholder turns an unexpected success into a readable mismatch, instead of asking a good
  // result for its error.
  return r ? "(no error)" : r.error().Message();
}

// Cases with several mistakes fix which one is reported. A bad flag or value comes first, because
// it stops the parsing: an empty -e name wins over a missing --rm. Then come the missing --rm, the
// missing image and the relative workdir, so {"-w", "rel"} complains about --rm and {"--rm"} about
// the image.
TEST(ParseRun, FailuresInOrder) {
  // Written out here, since the constant in run_flags.cpp has internal linkage and cannot be named
  // from this file.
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
      {{"--rm", "-w", "rel", "alpine", "sh"}, "workdir must be an absolute path: rel"},
      {{"--rm=1", "-w", "-x", "a", "b"}, "workdir must be an absolute path: -x"},
      {{"-w", "rel"}, "persistent instances are not implemented yet; run with --rm"},
      // A variable without a name is refused before anything else is judged.
      {{"-e", "", "alpine", "sh"}, "invalid value \"\" for flag -e: environment variable name must not be empty"},
      {{"--env==x", "--rm", "alpine", "sh"},
       "invalid value \"=x\" for flag -env: environment variable name must not be empty"},
      {{"--rm", "-e", "A=1", "-e", "==", "alpine", "sh"},
       "invalid value \"==\" for flag -e: environment variable name must not be empty"},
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
  // The arguments are printed with a mismatch because the loop goes on, and the message alone
  // would not tell the cases apart.
  for (const Case& c : cases) EXPECT_EQ(parseError(c.args), c.want) << ::testing::PrintToString(c.args);
}

TEST(ParseRun, Accepted) {
  // Flags end at "alpine", the first argument that is neither a flag nor a flag's value. The later
  // "-v", "--" and "--rm" therefore belong to the command, although they are spelled like flags.
  auto r = parse({"--rm",     "-v",          "/a:/b",
                  "--tmpfs",  "/t",          "--volume",
                  "/c:/d:ro", "-v=/e:/f:rw", "--tmpfs=/x/../y/",
                  "-e",       "A=1",         "--env",
                  "A=2",      "-e",          "FOO",
                  "-e",       "UNSET",       "-e",
                  "K=v=w",    "-e",          "E=",
                  "-w",       "/x",          "--workdir=/y//",
                  "alpine",   "ls",          "-l",
                  "-v",       "/x:/y",       "--",
                  "--rm"});
  ASSERT_TRUE(r) << r.error().Message();
  // Five mounts in flag order, whichever flag gave them. ":rw" gives the same mode as no option,
  // and "/x/../y/" shows that paths are not tidied.
  EXPECT_THAT(r->Mounts,
              ::testing::ElementsAre(Mount{MountMode::Bind, "/a", "/b"}, Mount{MountMode::Tmpfs, "", "/t"},
                                     Mount{MountMode::RoBind, "/c", "/d"}, Mount{MountMode::Bind, "/e", "/f"},
                                     Mount{MountMode::Tmpfs, "", "/x/../y/"}));
  std::vector<std::pair<std::string, std::string>> env;
  for (const auto& e : r->Env) env.emplace_back(e.Key, e.Value);
  // Repeated keys are not merged: A stays twice, in order, and the later one is meant to win.
  // "K=v=w" is cut at its first '=', and UNSET, which the host lacks, stays in the list with an
  // empty value.
  EXPECT_THAT(
      env, ::testing::ElementsAre(
               std::pair<std::string, std::string>{"A", "1"}, std::pair<std::string, std::string>{"A", "2"},
               std::pair<std::string, std::string>{"FOO", "host foo"}, std::pair<std::string, std::string>{"UNSET", ""},
               std::pair<std::string, std::string>{"K", "v=w"}, std::pair<std::string, std::string>{"E", ""}));
  // Of two workdirs the last one counts, with its doubled slash kept.
  EXPECT_EQ(r->Workdir, "/y//");
  EXPECT_EQ(r->Image, "alpine");
  EXPECT_THAT(r->Command, ::testing::ElementsAre("ls", "-l", "-v", "/x:/y", "--", "--rm"));
}

// Devices join the one list of mounts in flag order, the node at its own
// path; what is not a device node is judged in the black-box tests.
TEST(ParseRun, Devices) {
  // Both paths must be real device nodes on the machine that runs the test, because parseDevice
  // calls stat on them.
  auto r = parse({"--rm", "--device", "/dev/null", "-v", "/a:/b", "--device=/dev/zero", "alpine", "true"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(r->Mounts, ::testing::ElementsAre(Mount{MountMode::DevBind, "/dev/null", "/dev/null"},
                                                Mount{MountMode::Bind, "/a", "/b"},
                                                Mount{MountMode::DevBind, "/dev/zero", "/dev/zero"}));
}

// A CDI name is kept with its place among the mounts; a path stays a node.
TEST(ParseRun, CdiDevices) {
  // The first CDI name comes before any mount and gets 0; the second follows one -v and gets 1.
  // /dev/null comes later still and joins Mounts, without changing the places already stored.
  auto r = parse({"--rm", "--device", "acme.com/gpu=0", "-v", "/a:/b", "--device=acme.com/gpu=all", "--device",
                  "/dev/null", "--cdi-spec-dir", "/x", "--cdi-spec-dir=rel", "alpine", "true"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(r->Mounts, ::testing::ElementsAre(Mount{MountMode::Bind, "/a", "/b"},
                                                Mount{MountMode::DevBind, "/dev/null", "/dev/null"}));
  EXPECT_EQ(r->CdiDevices,
            (std::vector<std::pair<std::size_t, std::string>>{{0, "acme.com/gpu=0"}, {1, "acme.com/gpu=all"}}));
  EXPECT_EQ(r->CdiSpecDirs, (std::vector<std::string>{"/x", "rel"}));
  // The space does not send the text down the path branch: the message is about the CDI class, not
  // about a path that must be absolute.
  EXPECT_EQ(parseError({"--rm", "--device", "acme.com/gp u=0", "alpine", "true"}),
            "invalid value \"acme.com/gp u=0\" for flag -device: CDI class \"gp u\" must start with a letter, end "
            "with a letter or digit and hold only letters, digits, '_', '-' and '.'");
  EXPECT_EQ(parseError({"--rm", "--cdi-spec-dir=", "alpine", "true"}),
            "invalid value \"\" for flag -cdi-spec-dir: the directory must not be empty");
}

// The edits of CDI devices: binds, nodes and links where the flag stood,
// the variables after the image's and before the command line's, and the
// library folders first in the search path the command ends up with.
TEST(ApplyCdi, EditsTakeTheFlagsPlaces) {
  sys::TempDir t;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before applyCdi reads it. The host and container paths differ in the node and in the mount, so
  // swapping the two sides would fail the expectations below.
  std::ofstream(t / "gpu.json")
      << R"({"cdiVersion":"0.5.0","kind":"acme.com/gpu","containerEdits":{"env":["DRIVER=1"],"hooks":[
           {"hookName":"createContainer","path":"/usr/bin/nvidia-ctk","args":["nvidia-ctk","hook","update-ldcache","--folder","/usr/lib/gpu"]}]},
         "devices":[{"name":"0","containerEdits":{"env":["GPU=0"],
           "deviceNodes":[{"path":"/dev/gpu0","hostPath":"/dev/null"}],
           "mounts":[{"hostPath":"/dev/null","containerPath":"/etc/gpu","options":["ro"]}],
           "hooks":[{"hookName":"createContainer","path":"/usr/bin/nvidia-ctk","args":["nvidia-ctk","hook","create-symlinks","--link","gpu0::/dev/g"]}]}}]})";
  // One -v stands before the device, so the device is stored with place 1 and its edits belong
  // behind /a. GPU is set both here and in the spec, to show which of the two comes last.
  auto r = parseRun({"--rm", "-e", "GPU=mine", "-v", "/a:/b", "--device", "acme.com/gpu=0", "--cdi-spec-dir", t.path(),
                     "-e", "LD_LIBRARY_PATH=/opt/lib", "alpine", "true"},
                    fakeEnv({}));
  ASSERT_TRUE(r) << r.error().Message();
  // The mounts are edited inside the options passed in, while variables, library folders and
  // warnings come back in the result. The caller needs both halves to build the sandbox.
  auto added = applyCdi(*r);
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_TRUE(added->warnings.empty());
  // Within one device the bind comes before the node and the link comes last, although the spec
  // lists deviceNodes ahead of mounts.
  EXPECT_THAT(r->Mounts, ::testing::ElementsAre(Mount{MountMode::Bind, "/a", "/b"},
                                                Mount{MountMode::RoBind, "/dev/null", "/etc/gpu"},
                                                Mount{MountMode::DevBind, "/dev/null", "/dev/gpu0"},
                                                Mount{MountMode::Symlink, "gpu0", "/dev/g"}));
  // The edits of the whole spec come before those of the single device: DRIVER, then GPU.
  EXPECT_THAT(added->env, ::testing::ElementsAre(engine::EnvVar{"DRIVER", "1"}, engine::EnvVar{"GPU", "0"}));
  EXPECT_THAT(added->libraryDirs, ::testing::ElementsAre("/usr/lib/gpu"));
  image::ImageConfig config;
  config.Env = {{"DRIVER", "image"}};
  applyImageConfig(config, *r);
  // Every layer keeps its entries, so the winner is the last entry of a name: DRIVER=1 over the
  // image's, and GPU=mine over the device's 0. The library folder is added as one more
  // LD_LIBRARY_PATH at the end, joined to the last value set: "/usr/lib/gpu" and "/opt/lib" give
  // "/usr/lib/gpu:/opt/lib".
  EXPECT_THAT(
      sandboxEnv({.image = config.Env, .cdi = added->env, .commandLine = r->Env, .libraryDirs = added->libraryDirs}),
      ::testing::ElementsAre(engine::EnvVar{"DRIVER", "image"}, engine::EnvVar{"DRIVER", "1"},
                             engine::EnvVar{"GPU", "0"}, engine::EnvVar{"GPU", "mine"},
                             engine::EnvVar{"LD_LIBRARY_PATH", "/opt/lib"},
                             engine::EnvVar{"LD_LIBRARY_PATH", "/usr/lib/gpu:/opt/lib"}));
}

// The places the variables come from, in the order the command gets them:
// the image's, the CDI devices', TERM, the command line's, and the CDI
// devices' library folders in front of the LD_LIBRARY_PATH they leave.
TEST(SandboxEnv, Precedence) {
  using V = std::vector<engine::EnvVar>;
  const std::vector<std::pair<std::string, std::string>> image = {{"PATH", "/img/bin"}, {"A", "image"}};
  const std::vector<std::pair<std::string, std::string>> imageLib = {{"LD_LIBRARY_PATH", "/img/lib"}};
  // A is set in three layers with three values, so the result shows which layer each entry came
  // from. TERM on the command line is there to land behind the term layer's and override it.
  const V cdi = {{"A", "cdi"}}, commandLine = {{"TERM", "dumb"}, {"A", "mine"}};
  // A variable set to the empty text still counts as the last one set, so it hides the image's
  // /img/lib. The joined value then has no trailing colon, which the dynamic linker would read as
  // the current directory.
  const V emptyLib = {{"LD_LIBRARY_PATH", ""}}, ownLib = {{"LD_LIBRARY_PATH", "/opt/lib"}};
  const std::vector<std::string> dirs = {"/gpu/lib", "/gpu/lib32"};
  struct Case {
    std::string what;
    EnvLayers layers;
    V want;
  } cases[] = {
      {"nothing", {}, {}},
      {"each place, in order",
       {.image = image, .cdi = cdi, .term = "xterm", .commandLine = commandLine},
       {{"PATH", "/img/bin"}, {"A", "image"}, {"A", "cdi"}, {"TERM", "xterm"}, {"TERM", "dumb"}, {"A", "mine"}}},
      {"library folders alone", {.libraryDirs = dirs}, {{"LD_LIBRARY_PATH", "/gpu/lib:/gpu/lib32"}}},
      {"in front of the image's",
       {.image = imageLib, .libraryDirs = dirs},
       {{"LD_LIBRARY_PATH", "/img/lib"}, {"LD_LIBRARY_PATH", "/gpu/lib:/gpu/lib32:/img/lib"}}},
      {"in front of the last one set",
       {.image = imageLib, .commandLine = ownLib, .libraryDirs = dirs},
       {{"LD_LIBRARY_PATH", "/img/lib"},
        {"LD_LIBRARY_PATH", "/opt/lib"},
        {"LD_LIBRARY_PATH", "/gpu/lib:/gpu/lib32:/opt/lib"}}},
      {"an empty one is none",
       {.image = imageLib, .commandLine = emptyLib, .libraryDirs = dirs},
       {{"LD_LIBRARY_PATH", "/img/lib"}, {"LD_LIBRARY_PATH", ""}, {"LD_LIBRARY_PATH", "/gpu/lib:/gpu/lib32"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(sandboxEnv(c.layers), c.want) << c.what;
}

// A "--" before the image ends the flags and is dropped; after the image it is part of the
// command. A lone "-" is an image name and not a flag. In {"--rm", "--rm", "false", "sh"} the
// "false" is the image, since a boolean flag takes a value only after '='. An empty -w passes and
// leaves the workdir unset.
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
    // A fatal check, because the lines below read through r, which holds no options after a
    // failure.
    ASSERT_TRUE(r) << ::testing::PrintToString(c.args) << r.error().Message();
    EXPECT_EQ(r->Image, c.image);
    EXPECT_EQ(r->Command, c.command);
    EXPECT_EQ(r->Workdir, c.workdir);
  }
}

TEST(ParseRun, GetenvOnlyForBareKeys) {
  std::vector<std::string> asked;
  // The lookup records each key it is asked for. A=1 carries its own value and causes no lookup,
  // while the two B texts cause one each: nothing is remembered between them.
  auto r = parseRun({"--rm", "-e", "A=1", "-e", "B", "-e", "B", "img", "sh"}, [&](const std::string& k) {
    asked.push_back(k);
    return "v" + k;
  });
  ASSERT_TRUE(r);
  EXPECT_THAT(asked, ::testing::ElementsAre("B", "B"));
  // Index 0 is A, so index 1 is the first B, with the value "v" + "B".
  EXPECT_EQ(r->Env[1].Value, "vB");
}

TEST(ParseRun, NoCommandLeavesItAndTheWorkdirToTheImage) {
  // Without a command parseRun accepts even the relative workdir that it refuses when one is
  // given. The judgement is left to checkWorkdir, which must pass for the empty workdir and fail
  // for "rel"; the comparison below covers both cases.
  for (const Args& args : {Args{"--rm", "alpine"}, Args{"--rm", "-w", "rel", "alpine"}}) {
    auto r = parse(args);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->Command.empty());
    EXPECT_EQ(checkWorkdir(*r).has_value(), r->Workdir.empty()) << ::testing::PrintToString(args);
  }
}

using Vars = std::vector<std::pair<std::string, std::string>>;

// -e, --env-file and -t, each case with the variables it sets in order or
// the one error it fails with.
TEST(ParseRun, EnvironmentSources) {
  sys::TempDir tmp;
  const std::string dir = tmp.path();
  // Comment lines, indented or not, and blank lines are skipped. Values keep their leading space,
  // quotes and further '=' signs, and the last line counts although it has no line feed.
  std::ofstream(dir + "/ok") << "A=2\n# a comment\n\n   \n  # indented comment\nB=2\nC= spaced \"q\" =x\nD=";
  std::ofstream(dir + "/bare") << "A=1\n\nFOO\n";
  std::ofstream(dir + "/nokey") << "=x\n";
  std::ofstream(dir + "/blank") << "A B=1\n";
  // The length is needed because a plain literal would end at the NUL: 'A', '=', 'x', NUL, 'y' and
  // the line feed make 6. The error shows the NUL as \x00.
  std::ofstream(dir + "/nul") << std::string("A=x\0y\n", 6);
  const GetenvFunc getenv = fakeEnv({{"TERM", "xterm-256color"}, {"FOO", "host foo"}});
  // Deliberately out of name order: P* has to come back as P, PA, PC. PB matches too but has an
  // empty value and is left out, whereas a bare key without a value is kept. The star is special
  // only at the end of a text without '=': "P*=x" sets a variable named "P*", and "X*Y" is a bare
  // key.
  const EnvironFunc host = [] {
    return std::vector<engine::EnvVar>{{"PC", "3"}, {"PA", "1"}, {"XP", "4"}, {"PB", ""}, {"P", "5"}};
  };
  // An empty error means the case must succeed with exactly the variables in want. /dev/zero has
  // no end, so that case passes only if reading stops at the limit of 1048576 bytes, which is 1024
  // * 1024.
  struct Case {
    Args flags;
    Vars want;
    std::string error;
  } cases[] = {
      {{"-e", "P*"}, {{"P", "5"}, {"PA", "1"}, {"PC", "3"}}, ""},
      {{"-e", "NONE*"}, {}, ""},
      {{"-e", "P*=x", "-e", "X*Y"}, {{"P*", "x"}, {"X*Y", ""}}, ""},
      {{"-e", "A=1", "--env-file", dir + "/ok", "-e", "B=3"},
       {{"A", "1"}, {"A", "2"}, {"B", "2"}, {"C", " spaced \"q\" =x"}, {"D", ""}, {"B", "3"}},
       ""},
      {{"--env-file=" + dir + "/ok", "--env-file", dir + "/ok"},
       {{"A", "2"},
        {"B", "2"},
        {"C", " spaced \"q\" =x"},
        {"D", ""},
        {"A", "2"},
        {"B", "2"},
        {"C", " spaced \"q\" =x"},
        {"D", ""}},
       ""},
      {{"-t", "-e", "TERM=dumb"}, {{"TERM", "xterm-256color"}, {"TERM", "dumb"}}, ""},
      {{"-it", "-e", "FOO"}, {{"TERM", "xterm-256color"}, {"FOO", "host foo"}}, ""},
      {{"-e", "FOO"}, {{"FOO", "host foo"}}, ""},
      {{"--env-file", dir + "/missing"}, {}, "env file: open " + dir + "/missing: no such file or directory"},
      {{"--env-file", dir}, {}, "env file: read " + dir + ": is a directory"},
      {{"--env-file", dir + "/bare"}, {}, "env file " + dir + "/bare, line 3: \"FOO\" is not KEY=VALUE"},
      {{"--env-file", dir + "/nokey"}, {}, "env file " + dir + "/nokey, line 1: \"=x\" is not KEY=VALUE"},
      {{"--env-file", dir + "/blank"}, {}, "env file " + dir + "/blank, line 1: \"A B=1\" is not KEY=VALUE"},
      {{"--env-file", dir + "/nul"}, {}, "env file " + dir + "/nul, line 1: \"A=x\\x00y\" is not KEY=VALUE"},
      {{"--env-file", "/dev/zero"}, {}, "env file: /dev/zero is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    // Each case gets --rm in front and an image and command behind, so that no error other than
    // the one from its environment flags can come up.
    Args args{"--rm"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {"img", "sh"});
    auto r = parseRun(args, getenv, host);
    if (!c.error.empty()) {
      EXPECT_EQ(r ? "(no error)" : r.error().Message(), c.error) << ::testing::PrintToString(c.flags);
      continue;
    }
    ASSERT_TRUE(r) << ::testing::PrintToString(c.flags) << ": " << r.error().Message();
    Vars got;
    // The host's TERM is kept in Term and not in Env, so the two are joined here as the sandbox
    // would get them. Under -t, "xterm-256color" comes first and "TERM=dumb" after it, and wins;
    // without -t Term is empty and adds no entry.
    for (const auto& e : sandboxEnv({.term = r->Term, .commandLine = r->Env})) got.emplace_back(e.Key, e.Value);
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.flags);
  }
}

// A value that is refused leaves the options as they were, whatever its
// type; a refused flag says why, in the name it was given by.
TEST(FlagValues, FailingSetsChangeNothing) {
  // Set is called directly, without the parser, so the messages lack the "invalid value ... for
  // flag" wrapping that the ParseRun tests expect.
  struct Case {
    std::string flag, text, want;
  } cases[] = {
      {"-v", "/a", "invalid volume \"/a\", expected SRC:DEST[:ro]"},
      {"--tmpfs", "rel", "tmpfs destination must be an absolute path: rel"},
      {"--device", "rel", "device path must be absolute"},
      {"--device", "acme.com/gpu=a b",
       "CDI device name \"a b\" must start and end with a letter or digit and hold only letters, digits, '_', '-', '.' "
       "and ':'"},
      {"--cdi-spec-dir", "", "the directory must not be empty"},
      {"-e", "=x", "environment variable name must not be empty"},
      {"--rm", "yes", "parse error"},
      {"-it", "2", "parse error"},
      {"--publish", "true",
       "flag -publish is not supported: kestrune has no network isolation; the sandbox binds host ports directly"},
  };
  for (const Case& c : cases) {
    // The search covers every spelling of a flag. The iterator may outlive the span returned by
    // runFlags(), since it points into the static table, and the end of a second span can be
    // compared with it for the same reason.
    const auto flag = std::ranges::find_if(
        runFlags(), [&](const RunFlag& f) { return std::ranges::find(f.names, c.flag) != f.names.end(); });
    // Must be fatal: a misspelled flag would otherwise lead to reading past the table through
    // flag->type.
    ASSERT_NE(flag, runFlags().end()) << c.flag;
    RunOptions opts;
    // The visit calls the Set of whichever type the table holds for this flag. The name matters to
    // Refused, which puts it in its message: "--publish" is reported as "-publish".
    const sys::Status st =
        std::visit([&](const auto& type) { return type.Set(opts, bareName(c.flag), c.text); }, flag->type);
    EXPECT_EQ(st ? "(no error)" : st.error().Message(), c.want) << c.flag;
    // Compares every option with its default, so a half-done change shows too: "-it" with "2" must
    // leave both Interactive and Tty false.
    EXPECT_EQ(opts, RunOptions{}) << c.flag;
  }
}

}  // namespace
}  // namespace cli
