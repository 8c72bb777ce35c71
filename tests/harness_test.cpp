// What the other tests take from the harness on trust: a text put through Q
// reaches the shell as one word, unchanged, and the fixtures work in
// directories whose names a careless shell line would break.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.h"

namespace {

using harness::Q;

TEST(Harness, QuotedTextIsOneShellWord) {
  for (const std::string s : {"plain", "", "it's", "''", "'", "$HOME", "${x:-y}", "`id`", "$(id)", "a\\b", "two  words",
                              "new\nline", "*", "-n", "\"", "!x", "a;b|c&d", "~"}) {
    EXPECT_EQ(harness::ShOut("printf %s " + Q(s)), s) << s;
    EXPECT_EQ(harness::ShOut("set -- " + Q(s) + "; printf %s $#"), "1") << s;
  }
}

TEST(Harness, FixturesInADirectoryWithQuotesAndDollars) {
  harness::TempDir t;
  const std::string dir = t / "it's $HOME `id`";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  harness::WriteFile(dir + "/file", "data\n");
  EXPECT_EQ(harness::Sh("test -f " + Q(dir + "/file")), 0);
  EXPECT_EQ(harness::ShOut("cat " + Q(dir + "/file")), "data\n");
  ASSERT_TRUE(harness::MakeImage(dir + "/store", "demo")) << "busybox is missing";
  EXPECT_TRUE(harness::Exists(dir + "/store/images/demo/rootfs/bin/busybox"));
  ASSERT_TRUE(harness::MakeBusyboxArchive(dir + "/tree", dir + "/tree.tar"));
  EXPECT_EQ(harness::Run("tar", {"-tf", dir + "/tree.tar", "./bin/busybox"}).out, "./bin/busybox\n");
}

}  // namespace
