/*
 * Pins down how comma-separated mount and variable lists are split or refused, and how host
 * variables are merged over an image's. The parsers return nullopt on success and a message
 * otherwise, and fill the vector they are given.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "spank/options.h"

namespace spank {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;
using ::testing::Pair;

TEST(SpankOptions, Mounts) {
  std::vector<std::string> mounts;
  EXPECT_EQ(ParseMounts("/data:/data,/a/b:/in:ro,/c:/d:rw", &mounts), std::nullopt);
  EXPECT_THAT(mounts, ElementsAre("/data:/data", "/a/b:/in:ro", "/c:/d:rw"));
  // One bad entry fails the whole list, even beside a good one: a trailing or leading comma counts
  // as an empty entry.
  for (std::string_view bad : {"", "/a", "a:/b", "/a:b", "/a:/b:rx", "/a:/b:ro:x", "/a:/b,", ",/a:/b"}) {
    std::vector<std::string> got;
    EXPECT_THAT(ParseMounts(bad, &got), Optional(::testing::HasSubstr("invalid --container-mounts entry"))) << bad;
  }
}

TEST(SpankOptions, EnvNamesAndWorkdir) {
  std::vector<std::string> names;
  EXPECT_EQ(ParseEnvNames("HOME,MY_VAR2", &names), std::nullopt);
  EXPECT_THAT(names, ElementsAre("HOME", "MY_VAR2"));
  // A digit may end a name, as in MY_VAR2, but not begin one.
  for (std::string_view bad : {"", "A,,B", "2X", "A=B", "A B"}) {
    std::vector<std::string> got;
    EXPECT_NE(ParseEnvNames(bad, &got), std::nullopt) << bad;
  }
  EXPECT_EQ(CheckWorkdir("/work"), std::nullopt);
  EXPECT_NE(CheckWorkdir("work"), std::nullopt);
  EXPECT_NE(CheckWorkdir(""), std::nullopt);
}

TEST(SpankEnv, OnlyTheKeptAndPassedHostVariablesReachTheTasks) {
  // SLURMISH and PMIXED only resemble the kept prefixes, and SLURMD_OTHER shows that
  // SLURMD_NODENAME does not let its siblings through.
  const char* environ[] = {"HOME=/home/u", "SSH_AUTH_SOCK=/tmp/agent", "SLURM_JOB_ID=7",  "PMIX_RANK=2",
                           "PMI_FD=9",     "MY_SETTING=a=b",           "PATH=/host/bin",  "SLURMISH=no",
                           "PMIXED=no",    "SLURMD_NODENAME=n1",       "SLURMD_OTHER=no", "no-equals-sign",
                           nullptr};
  std::vector<Var> host = ParseEnviron(environ);
  std::vector<Var> base = {{"HOME", "/root"}, {"PATH", "/usr/bin"}, {"LANG", "C.UTF-8"}, {"SLURM_JOB_ID", "image"}};
  // Order matters here: base variables keep their places, SLURM_JOB_ID taking the host's 7 there,
  // then come passed names, then the other kept ones in host order. UNSET_ON_HOST adds nothing.
  EXPECT_THAT(TaskEnv(host, base, {"MY_SETTING", "UNSET_ON_HOST"}),
              ElementsAre(Pair("HOME", "/root"), Pair("PATH", "/usr/bin"), Pair("LANG", "C.UTF-8"),
                          Pair("SLURM_JOB_ID", "7"), Pair("MY_SETTING", "a=b"), Pair("PMIX_RANK", "2"),
                          Pair("PMI_FD", "9"), Pair("SLURMD_NODENAME", "n1")));
  // A passed name replaces the image's value in its place.
  EXPECT_THAT(
      TaskEnv(host, base, {"PATH"}),
      ElementsAre(Pair("HOME", "/root"), Pair("PATH", "/host/bin"), Pair("LANG", "C.UTF-8"), Pair("SLURM_JOB_ID", "7"),
                  Pair("PMIX_RANK", "2"), Pair("PMI_FD", "9"), Pair("SLURMD_NODENAME", "n1")));
}

}  // namespace
}  // namespace spank
