// What the other tests take from the harness on trust: a text put through Q
// reaches the shell as one word, unchanged, the fixtures work in directories
// whose names a careless shell line would break, and the listings that tell
// whether anything changed show every change.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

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

// The listings that tell the tests whether anything changed: each kind of
// change shows in its column, and nothing below a pruned path does.
TEST(Harness, TreeShowsEveryChange) {
  harness::TempDir t;
  const std::string root = t / "root";
  ASSERT_TRUE(harness::MakeDirs(root + "/d/e"));
  harness::WriteFile(root + "/d/f", "data\n");
  ASSERT_TRUE(harness::Symlink("d/f", root + "/l"));
  ASSERT_TRUE(harness::MakeDirs(t / "pruned/x"));
  EXPECT_EQ(harness::Find(root), (std::vector<std::string>{".", "d", "d/e", "d/f", "l"}));
  EXPECT_EQ(harness::Tree(root + "/d/f", {.modified = false}), ". f 644 5\n");
  struct Change {
    const char* what;
    harness::Columns columns;  // no column but the one that shows the change
    std::function<::testing::AssertionResult()> make;
  } changes[] = {
      {"kind",
       {.mode = false, .size = false, .modified = false},
       [&] {
         return harness::RemoveTree(root + "/d/e") ? harness::MakeNode(root + "/d/e", S_IFIFO | 0755)
                                                   : ::testing::AssertionFailure();
       }},
      {"mode", {.kind = false, .size = false, .modified = false}, [&] { return harness::Chmod(root + "/d/f", 0600); }},
      {"size", {.kind = false, .mode = false, .modified = false}, [&] { return harness::Truncate(root + "/d/f", 3); }},
      {"time",
       {.kind = false, .mode = false, .size = false},
       [&] {
         return harness::Touch(root + "/d/f", {1, 2});
       }},
      {"status change",
       {.kind = false, .mode = false, .size = false, .modified = false, .changed = true},
       [&] { return harness::Chmod(root + "/d/f", 0600); }},
      {"link count",
       {.kind = false, .mode = false, .size = false, .modified = false, .links = true},
       [&] { return harness::Link(root + "/d/f", t / "pruned/other"); }},
      {"link target",
       {.kind = false, .mode = false, .size = false, .modified = false, .target = true},
       [&] {
         return harness::Remove(root + "/l") ? harness::Symlink("d/e", root + "/l") : ::testing::AssertionFailure();
       }},
      {"new entry",
       {.kind = false, .mode = false, .size = false, .modified = false},
       [&] { return harness::MakeDir(root + "/d/new"); }},
  };
  for (const Change& c : changes) {
    const std::string before = harness::Tree(t.path(), c.columns, {t / "pruned"});
    ASSERT_TRUE(c.make()) << c.what;
    EXPECT_NE(harness::Tree(t.path(), c.columns, {t / "pruned"}), before) << c.what;
  }
  const harness::Columns all = {.changed = true, .target = true, .inode = true, .links = true};
  const std::string before = harness::Tree(t.path(), all, {t / "pruned"});
  ASSERT_TRUE(harness::MakeDir(t / "pruned/y"));
  EXPECT_EQ(harness::Tree(t.path(), all, {t / "pruned"}), before) << "what is pruned shows";
}

// chmod -R's X: execute bits only for directories and what has one already.
TEST(Harness, ChmodTreeAddsSearchAsChmodDoes) {
  harness::TempDir t;
  ASSERT_TRUE(harness::MakeDir(t / "d", 0700));
  harness::WriteFile(t / "d/plain", "", 0600);
  harness::WriteFile(t / "d/tool", "", 0700);
  ASSERT_TRUE(harness::ChmodTree(t / "d", 0, 0555));
  EXPECT_EQ(harness::Mode(t / "d"), 0755);
  EXPECT_EQ(harness::Mode(t / "d/plain"), 0644);
  EXPECT_EQ(harness::Mode(t / "d/tool"), 0755);
  ASSERT_TRUE(harness::ChmodTree(t / "d", 0222, 0));
  EXPECT_EQ(harness::Mode(t / "d"), 0555);
  EXPECT_EQ(harness::Mode(t / "d/plain"), 0444);
  ASSERT_TRUE(harness::ChmodTree(t / "d", 0, 0200));
}

}  // namespace
