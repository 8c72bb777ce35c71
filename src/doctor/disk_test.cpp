/*
 * Feeds canned df and quota output through the parsers, then through diskChecks and doctor::Run,
 * and compares the results and message texts exactly. The checks start no real program: a
 * FakeRunner answers each call by its full argument vector, and a call without an answer fails as
 * if the program were not installed. Larger sets of input sit in tables whose case name is printed
 * on failure. The last test runs the check groups together, to pin their order and the calls they
 * make.
 */
#include "doctor/disk.h"

#include <gtest/gtest.h>

#include "doctor/checks.h"
#include "doctor/doctor.h"
#include "doctor/fakes_test.h"

namespace doctor {
namespace {

using testing::FakePath;
using testing::FakeRunner;

// df -Pk as GNU coreutils prints it.
std::string dfOutput(const std::string& device, std::int64_t avail, const std::string& mount) {
  // Only the device, the available blocks and the mount point vary, being the fields ParseDF reads
  // (first, fourth and sixth); the other numbers are fixed and need not add up.
  return "Filesystem     1024-blocks      Used Available Capacity Mounted on\n" +
         sys::Format("%s  264212084  16595196 %d      17%% %s\n", device, avail, mount);
}

// quota -g as the Linux quota tools print it: a title per group with
// quotas, a column header, one line per filesystem. A name longer than its
// column goes alone on a line, the numbers follow indented; a "*" marks
// blocks over the soft limit, and a grace time then appears.
const std::string quotaFixture =
    "Disk quotas for group builders (gid 1001): \n"
    "     Filesystem  blocks   quota   limit   grace   files   quota   limit   grace\n"
    "      /dev/sda1  123456  4000000 5000000           1234       0       0        \n"
    "/dev/mapper/vg0-scratch\n"
    "                 1000*      900 7341032   6days      12       0       0        \n"
    "Disk quotas for group staff (gid 50): \n"
    "     Filesystem  blocks   quota   limit   grace   files   quota   limit   grace\n"
    "   fileserver:/export  10  20  30  40  50  60\n";

// Unreadable output must give the default DFResult: empty device, 0 KiB, empty mount. The padded
// case shows that blank lines are trimmed before the second line is taken as data; a bad second
// line is not made up for by a good third one. 9223372036854775808 is one more than a signed
// 64-bit integer holds, so the whole line is refused.
TEST(ParseDF, Shapes) {
  struct Case {
    std::string name, output;
    DFResult want;
  } cases[] = {
      {"gnu", dfOutput("/dev/vda", 83741992, "/"), {"/dev/vda", 83741992, "/"}},
      {"padded and extra lines",
       "\n\n  Filesystem 1024-blocks Used Available Capacity Mounted on\n"
       "tmpfs 100 1 99 1% /run/user/1000\nother 1 1 1 1% /x\n\n",
       {"tmpfs", 99, "/run/user/1000"}},
      {"mount point with a blank is cut", dfOutput("/dev/sdb1", 7, "/mnt/my disk"), {"/dev/sdb1", 7, "/mnt/my"}},
      {"negative", dfOutput("/dev/sdb1", -5, "/d"), {"/dev/sdb1", -5, "/d"}},
      {"header only", "Filesystem 1024-blocks Used Available Capacity Mounted on\n", {}},
      {"empty", "", {}},
      {"five fields", "h\n/dev/sda1 100 1 99 1%\n", {}},
      {"not a number", "h\n/dev/sda1 100 1 99G 1% /\n", {}},
      {"out of range", "h\n/dev/sda1 100 1 9223372036854775808 1% /\n", {}},
      {"a later line does not help", "h\nbad\n/dev/sda1 100 1 99 1% /\n", {}},
  };
  for (const Case& c : cases) {
    DFResult got = ParseDF(c.output);
    EXPECT_EQ(got.device, c.want.device) << c.name;
    EXPECT_EQ(got.availKiB, c.want.availKiB) << c.name;
    EXPECT_EQ(got.mount, c.want.mount) << c.name;
  }
}

// The first entry takes its limit from the fourth field, 5000000, not the soft 4000000; the second
// joins the lone name to the indented numbers and drops the star from 1000*. Titles, headers and
// the fileserver line yield nothing, since they do not begin with a slash and no name is waiting
// when they are reached.
TEST(ParseQuota, RealOutput) {
  std::vector<QuotaLine> got = ParseQuota(quotaFixture);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].FS, "/dev/sda1");
  EXPECT_EQ(got[0].Blocks, 123456);
  EXPECT_EQ(got[0].Limit, 5000000);
  EXPECT_EQ(got[1].FS, "/dev/mapper/vg0-scratch");
  EXPECT_EQ(got[1].Blocks, 1000);
  EXPECT_EQ(got[1].Limit, 7341032);
}

// Rows cover which lines are usable and how long a lone name waits. The name is held across
// unusable lines until an entry is stored or another lone name replaces it: in the row ending in 7
// 0 8, the limit 6G is not an integer, so the name stays and takes 7 and 8. Once a full line has
// cleared it, 4 5 6 has no name to join and is ignored.
TEST(ParseQuota, Shapes) {
  struct Case {
    std::string name, output;
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> want;
  } cases[] = {
      {"empty", "", {}},
      {"titles and headers only",
       "Disk quotas for group builders (gid 1001): \n     Filesystem  blocks   quota   limit   grace\n",
       {}},
      {"blocks with inner star", "/dev/sda1 12*3 0 100\n", {}},
      {"limit with a suffix", "/dev/sda1 12 0 5G\n", {}},
      {"star on the limit", "/dev/sda1 12 0 100*\n", {}},
      {"too few fields", "/dev/sda1 12 0\n", {}},
      {"lone name without numbers", "/dev/very/long/device/name\n", {}},
      {"signed numbers", "/dev/sda1 +12* 0 -100\n", {{"/dev/sda1", 12, -100}}},
      // quota prints 0 for a limit that is not set; the soft limit then counts.
      {"no hard limit", "/dev/sda1 12 300 0\n", {{"/dev/sda1", 12, 300}}},
      {"no limit at all", "/dev/sda1 12 0 0\n", {{"/dev/sda1", 12, 0}}},
      {"no hard limit on a continuation line", "/dev/mapper/long\n  5 300 0 0 0 0\n", {{"/dev/mapper/long", 5, 300}}},
      {"the soft limit is read only without a hard one",
       "/dev/sda1 12 x 100\n/dev/sdb1 12 x 0\n",
       {{"/dev/sda1", 12, 100}}},
      {"pending survives ignored lines",
       "/dev/mapper/long\nsome title line here\n  5 0 6 0 0 0\n",
       {{"/dev/mapper/long", 5, 6}}},
      {"pending kept when numbers fail", "/dev/mapper/long\n  5 0 6G\n  7 0 8\n", {{"/dev/mapper/long", 7, 8}}},
      {"a later lone name replaces", "/dev/first\n/dev/second\n  1 2 3\n", {{"/dev/second", 1, 3}}},
      {"a full line clears pending", "/dev/lone\n/dev/sda1 1 2 3\n  4 5 6\n", {{"/dev/sda1", 1, 3}}},
      {"pending needs three fields", "/dev/lone\n  4 5\n", {}},
      {"names must begin with a slash", "tmpfs 1 2 3\nserver:/export 1 2 3\n", {}},
  };
  for (const Case& c : cases) {
    std::vector<QuotaLine> got = ParseQuota(c.output);
    // Stops the test on a wrong count, so the loop below cannot index past the end of want.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].FS, std::get<0>(c.want[i])) << c.name;
      EXPECT_EQ(got[i].Blocks, std::get<1>(c.want[i])) << c.name;
      EXPECT_EQ(got[i].Limit, std::get<2>(c.want[i])) << c.name;
    }
  }
}

// At most one trailing star is removed, and only from the blocks: 1000** still ends in a star and
// is refused, as is a lone star, which leaves nothing to parse.
TEST(QuotaNumbers, Fields) {
  EXPECT_EQ(quotaNumbers("1000*", "0", "7341032")->blocks, 1000);
  EXPECT_EQ(quotaNumbers("1000*", "0", "7341032")->limit, 7341032);
  EXPECT_EQ(quotaNumbers("1000*", "900", "0")->limit, 900);
  EXPECT_EQ(quotaNumbers("1000*", "0", "0")->limit, 0);
  for (auto [b, l] : std::vector<std::pair<std::string, std::string>>{{"1000**", "1"},
                                                                      {"*", "1"},
                                                                      {"1", "1*"},
                                                                      {"", "1"},
                                                                      {"1", ""},
                                                                      {"1 ", "1"},
                                                                      {"9223372036854775808", "1"},
                                                                      {"1", "1K"},
                                                                      {"0x10", "1"}})
    EXPECT_FALSE(quotaNumbers(b, "0", l)) << b << " " << l;
}

// GoogleTest builds a new fixture for each test, so answers, recorded calls and home do not carry
// over between tests. Within one test they do: a later Answer for the same arguments replaces the
// earlier one, and the list of calls grows with each run.
class DiskChecks : public ::testing::Test {
 protected:
  // HOME is unset unless a test sets it, so no home comparison happens.
  std::string home;
  FakeRunner fake;

  Report run(const std::string& target) {
    Report r;
    diskChecks(r, target, fake.host("", home));
    return r;
  }
  void quota(const std::string& output) { fake.Answer({"quota", "-g"}, output); }
};

const std::string spaceOK = "at least 5 GiB free space on the build working filesystem (/data, device /dev/sda1)";
const std::string quotaOK = "group quota headroom covers the 5 GiB build footprint";
const std::string quotaLow = "group quota headroom below the 5 GiB build footprint; raise the quota before building.";
const std::string noQuota = "no readable group quota tooling on this host \u2014 only free space was checked";
const std::string noLines =
    "quota tooling present but no group quota lines could be parsed \u2014 only free space was checked";

// The threshold is inclusive: 5242880 KiB passes and 5242879 fails. The blank quota answer makes
// diskChecks return after a warning, so free space is the only check recorded.
TEST_F(DiskChecks, FreeSpaceThreshold) {
  quota("");
  fake.Answer({"df", "-Pk", "/data"}, dfOutput("/dev/sda1", MinFreeKiB, "/data"));
  Report enough = run("/data");
  ASSERT_EQ(enough.Checks.size(), 1u);
  EXPECT_TRUE(enough.Checks[0].OK);
  EXPECT_EQ(enough.Checks[0].Msg, spaceOK);
  EXPECT_EQ(enough.Warnings, std::vector<std::string>{noQuota});

  fake.Answer({"df", "-Pk", "/data"}, dfOutput("/dev/sda1", MinFreeKiB - 1, "/data"));
  Report tight = run("/data");
  ASSERT_EQ(tight.Checks.size(), 1u);
  EXPECT_FALSE(tight.Checks[0].OK);
  EXPECT_EQ(tight.Checks[0].Msg, "less than 5 GiB free space on the build working filesystem (/data)");
}

// Each df answer here leaves the device empty, through an error or text that ParseDF refuses, so
// no free-space check is recorded. The quota line leaves 6000001 - 6000000 = 1 KiB, which fails
// and prints as 0.0 GiB.
TEST_F(DiskChecks, UnmeasurableTargetCountsEveryQuotaLine) {
  // With the device unknown a line for any filesystem counts.
  quota("/dev/sdz9 6000000 0 6000001\n");
  // The target appears as typed, dot and doubled slashes included, both in the df arguments and in
  // the warning.
  const std::string warning = "could not measure free space on ./srv//missing/ \u2014 only the quota check applies";
  struct Case {
    std::string name, output;
    std::optional<std::string> error;
  } cases[] = {
      {"df fails", "df: ./srv//missing/: No such file or directory\n", "exit status 1"},
      {"one line", "Filesystem 1024-blocks Used Available Capacity Mounted on\n", std::nullopt},
      {"five fields", "h\n/dev/sda1 100 1 99 1%\n", std::nullopt},
      {"not a number", "h\n/dev/sda1 100 1 lots 1% /\n", std::nullopt},
  };
  for (const Case& c : cases) {
    fake.Answer({"df", "-Pk", "./srv//missing/"}, c.output, c.error);
    Report r = run("./srv//missing/");
    EXPECT_EQ(r.Warnings, std::vector<std::string>{warning}) << c.name;
    ASSERT_EQ(r.Checks.size(), 1u) << c.name;
    EXPECT_FALSE(r.Checks[0].OK) << c.name;
    EXPECT_EQ(r.Checks[0].Msg, quotaLow + " sdz9: 0.0 GiB free of quota;") << c.name;
  }
}

// Devices are compared, not mount points: /dev/sdb1 at / and at /data counts as the same
// filesystem. A different device only warns and fails no check.
TEST_F(DiskChecks, HomeFilesystem) {
  quota("");
  fake.Answer({"df", "-Pk", "/data"}, dfOutput("/dev/sdb1", MinFreeKiB, "/data"));
  fake.Answer({"df", "-Pk", "/home/u"}, dfOutput("/dev/sda2", 1, "/home"));
  const std::string other =
      "target dir is on /dev/sdb1 (mounted at /data), not the home filesystem (/dev/sda2) \u2014 builds will run on "
      "slower storage";

  // HOME unset: no home df call, no comparison.
  Report unset = run("/data");
  EXPECT_EQ(unset.Warnings, std::vector<std::string>{noQuota});
  // The home's df would run before the target's, so finding the target's call first proves that no
  // home call was made.
  EXPECT_EQ(fake.calls.front(), (FakeRunner::Call{"df", "-Pk", "/data"}));

  home = "/home/u";
  Report differs = run("/data");
  EXPECT_EQ(differs.Warnings, (std::vector<std::string>{other, noQuota}));
  EXPECT_EQ(differs.Checks.size(), 1u);

  fake.Answer({"df", "-Pk", "/home/u"}, dfOutput("/dev/sdb1", 1, "/"));
  EXPECT_EQ(run("/data").Warnings, std::vector<std::string>{noQuota});

  // The home measurement failing, or unreadable, compares nothing either.
  fake.Answer({"df", "-Pk", "/home/u"}, "", "exit status 1");
  EXPECT_EQ(run("/data").Warnings, std::vector<std::string>{noQuota});
  fake.Answer({"df", "-Pk", "/home/u"}, "garbage");
  EXPECT_EQ(run("/data").Warnings, std::vector<std::string>{noQuota});
}

// In each case the free-space check still stands, and quota adds a warning instead of a check. An
// error outweighs the output: the failing case carries the full fixture, which would parse.
// Headers alone are not blank, so they reach ParseQuota and get the other warning.
TEST_F(DiskChecks, QuotaUnreadable) {
  fake.Answer({"df", "-Pk", "/data"}, dfOutput("/dev/sda1", MinFreeKiB, "/data"));
  struct Case {
    std::string name;
    bool answer;
    std::string output;
    std::optional<std::string> error;
    std::string warning;
  } cases[] = {
      {"missing", false, "", std::nullopt, noQuota},
      {"failing", true, quotaFixture, "exit status 1", noQuota},
      {"white space", true, " \n\t\n", std::nullopt, noQuota},
      {"headers only", true, "Disk quotas for group b (gid 1): \n  Filesystem blocks quota limit\n", std::nullopt,
       noLines},
  };
  for (const Case& c : cases) {
    // FakeRunner has no way to withdraw an answer, so the missing case needs a runner that never
    // had one for quota.
    FakeRunner fresh;
    fresh.Answer({"df", "-Pk", "/data"}, dfOutput("/dev/sda1", MinFreeKiB, "/data"));
    if (c.answer) fresh.Answer({"quota", "-g"}, c.output, c.error);
    Report r;
    diskChecks(r, "/data", fresh.host());
    ASSERT_EQ(r.Checks.size(), 1u) << c.name;
    EXPECT_EQ(r.Checks[0].Msg, spaceOK) << c.name;
    EXPECT_EQ(r.Warnings, std::vector<std::string>{c.warning}) << c.name;
  }
}

TEST_F(DiskChecks, QuotaHeadroom) {
  fake.Answer({"df", "-Pk", "/data"}, dfOutput("/dev/sda1", MinFreeKiB, "/data"));
  const std::int64_t GiB = 1048576;
  struct Case {
    std::string name, quota, want;
  } cases[] = {
      {"star and exactly 6 GiB", sys::Format("/dev/sda1 1000* 0 %d 6days 1 0 0\n", 1000 + 6 * GiB), quotaOK},
      {"exactly the footprint", sys::Format("/dev/sda1 0 0 %d\n", MinFreeKiB), quotaOK},
      {"one KiB short prints 5.0", sys::Format("/dev/sda1 0 0 %d\n", MinFreeKiB - 1),
       quotaLow + " sda1: 5.0 GiB free of quota;"},
      {"1.5 GiB", sys::Format("/dev/sda1 %d 0 %d\n", GiB, GiB + GiB * 3 / 2),
       quotaLow + " sda1: 1.5 GiB free of quota;"},
      {"two entries in line order",
       sys::Format("/dev/sda1 0 0 %d\n/dev/disk/sda1 %d 0 %d\n", GiB * 3 / 2, 2 * GiB, GiB),
       quotaLow + " sda1: 1.5 GiB free of quota; sda1: -1.0 GiB free of quota;"},
      {"over the limit", "/dev/sda1 124456 0 1000\n", quotaLow + " sda1: -0.1 GiB free of quota;"},
      {"other filesystems are skipped", "/dev/sdb1 1 0 2\n/dev/sda10 1 0 2\n", quotaOK},
      {"only base names are compared", "/dev/sdb1 1 0 2\n/dev/disk/by-x/sda1 1 0 2\n",
       quotaLow + " sda1: 0.0 GiB free of quota;"},
      {"wrapped name", "/dev/mapper/x/sda1\n   2 0 1 0 0 0\n", quotaLow + " sda1: -0.0 GiB free of quota;"},
      // quota prints 0 where no limit is set: then the soft limit counts, and
      // a filesystem with neither is not limited at all.
      {"no hard limit, a soft one", "/dev/sda1 123456 4000000 0\n", quotaLow + " sda1: 3.7 GiB free of quota;"},
      {"no limit at all", "/dev/sda1 123456 0 0\n/dev/sdb1 1 0 2\n", quotaOK},
      {"no limit beside a low one", "/dev/sda1 123456 0 0\n/dev/disk/sda1 1 0 2\n",
       quotaLow + " sda1: 0.0 GiB free of quota;"},
      {"no hard limit on a continuation line", "/dev/mapper/x/sda1\n   1000* 900 0 6days 0 0 0\n",
       quotaLow + " sda1: -0.0 GiB free of quota;"},
      {"extreme values", "/dev/sda1 -1 0 9223372036854775807\n/dev/sda1 9223372036854775807 0 -2\n",
       quotaLow + " sda1: -8796093022208.0 GiB free of quota;"},
  };
  for (const Case& c : cases) {
    quota(c.quota);
    Report r = run("/data");
    ASSERT_EQ(r.Checks.size(), 2u) << c.name;
    EXPECT_EQ(r.Checks[0].Msg, spaceOK) << c.name;
    EXPECT_EQ(r.Checks[1].Msg, c.want) << c.name;
    // quotaOK is the only passing text, so the wanted message also tells the wanted result.
    EXPECT_EQ(r.Checks[1].OK, c.want == quotaOK) << c.name;
    EXPECT_TRUE(r.Warnings.empty()) << c.name;
  }
}

// The message list pins the order sandbox, tools, disk. The programs that are present leave no
// message, only the missing tar does, and the fake host's empty store root adds neither a check
// nor a warning here.
TEST(Run, GroupsInOrderWithTheirInputs) {
  FakePath path({"bwrap", "zstd", "gzip", "skopeo"});  // no tar
  FakeRunner fake;
  fake.Answer({"bwrap", "--version"}, "bubblewrap 0.8.0\n");
  // The fake host's sandbox puts this word before the command, so the answer must be filed under
  // the same vector.
  std::vector<std::string> probe{"sandbox"};
  probe.insert(probe.end(), probeCommand().begin(), probeCommand().end());
  // One line for each probe result: the uid inside, the uid_map entry and the refused write. The
  // entry maps uid 0 inside to 4242 outside for a length of 1, so 4242 must match the selfUID
  // passed to Run.
  fake.Answer(probe, "0\n0 4242 1\nRead-only file system\n");
  fake.Answer({"df", "-Pk", "rel/dir"}, dfOutput("/dev/sda1", MinFreeKiB, "/data"));
  fake.Answer({"quota", "-g"}, "");

  Report r = doctor::Run("rel/dir", 4242, fake.host(path.dir()));
  std::vector<std::string> msgs;
  for (const Check& c : r.Checks) msgs.push_back(c.Msg);
  EXPECT_EQ(msgs, (std::vector<std::string>{
                      "bwrap version: bubblewrap 0.8.0", "build runs as root inside the namespace (uid 0)",
                      "uid_map maps root back to the unprivileged user (uid 4242)", "read-only root bind is enforced",
                      "tar is not installed \u2014 required to unpack images", spaceOK}));
  EXPECT_EQ(r.Warnings, std::vector<std::string>{noQuota});
  EXPECT_FALSE(r.OK());
  // The four are the bwrap version, the sandbox probe, df for the target and quota; with HOME
  // unset there is no second df.
  ASSERT_EQ(fake.calls.size(), 4u);
  EXPECT_EQ(fake.calls[3], (FakeRunner::Call{"quota", "-g"}));
}

}  // namespace
}  // namespace doctor
