// The dispatcher, the usage text, the version and the images listing, as a
// user at a shell sees them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

using harness::Exec;
using harness::Kestrune;

namespace {

std::string usageText() {
  static std::string text = Exec(std::vector<std::string>{"help"}).out;
  return text;
}

TEST(Dispatch, UsageTextLayout) {
  std::string u = usageText();
  ASSERT_FALSE(u.empty());
  ASSERT_EQ(u.back(), '\n');
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = u.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(u.substr(start, nl - start));
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_TRUE(lines[0].starts_with("kestrune \u2014 "));
  EXPECT_TRUE(lines[0].ends_with("."));
  EXPECT_EQ(lines[1], "Network, uid, /proc, /dev, and /tmp come from the host by contract.");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "Usage:");
  EXPECT_EQ(lines[4], "  kestrune run [flags] IMAGE COMMAND [ARG...]   run a command in a sandbox");
  EXPECT_EQ(lines[7], "  kestrune rmi NAME...                          remove images from the store");
  EXPECT_EQ(lines[9], "  kestrune version                              print the version");
  EXPECT_EQ(lines[11], "Run flags:");
  EXPECT_EQ(lines[13], "      --tmpfs DEST             empty tmpfs at DEST (repeatable)");
  EXPECT_EQ(lines[16], "      --rm                     remove the instance afterwards (currently required)");
  EXPECT_EQ(lines[18], "The store lives in $KESTRUNE_HOME (default ~/.kestrune).");
  for (int i : {4, 5, 6, 7, 8, 9}) {
    EXPECT_EQ(lines[i].find_first_not_of(' ', 46), 48u) << lines[i];
    EXPECT_EQ(lines[i].substr(46, 2), "  ") << lines[i];
  }
  for (int i : {12, 13, 14, 15, 16}) {
    EXPECT_EQ(lines[i].substr(29, 2), "  ") << lines[i];
    EXPECT_NE(lines[i][31], ' ') << lines[i];
  }
  EXPECT_EQ(u.find('\t'), std::string::npos);
}

TEST(Dispatch, Table) {
  const std::string u = usageText();
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  } cases[] = {
      {{}, "", u, 125},
      {{"help"}, u, "", 0},
      {{"-h"}, u, "", 0},
      {{"--help"}, u, "", 0},
      {{"help", "run"}, u, "", 0},
      {{"version"}, "kestrune 0.1.0-dev\n", "", 0},
      {{"--version", "extra"}, "kestrune 0.1.0-dev\n", "", 0},
      {{"-help"}, "", "kestrune: unknown command \"-help\"\n\n" + u, 125},
      {{"--h"}, "", "kestrune: unknown command \"--h\"\n\n" + u, 125},
      {{"-version"}, "", "kestrune: unknown command \"-version\"\n\n" + u, 125},
      {{"-v"}, "", "kestrune: unknown command \"-v\"\n\n" + u, 125},
      {{"--run"}, "", "kestrune: unknown command \"--run\"\n\n" + u, 125},
      {{"RUN"}, "", "kestrune: unknown command \"RUN\"\n\n" + u, 125},
      {{""}, "", "kestrune: unknown command \"\"\n\n" + u, 125},
      {{"bad\tword"}, "", "kestrune: unknown command \"bad\\tword\"\n\n" + u, 125},
  };
  for (const auto& c : cases) {
    auto o = Exec(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(o.out, c.out) << label;
    EXPECT_EQ(o.err, c.err) << label;
    EXPECT_EQ(o.status, c.status) << label;
  }
}

TEST(Images, ArgumentErrors) {
  harness::TempDir t;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      // The flag syntax itself is the parser's (src/cli/flags_test.cpp).
      {{"-h"}, "flag: help requested"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"extra"}, "unexpected argument \"extra\""},
      {{"--", "extra"}, "unexpected argument \"extra\""},
      {{"-"}, "unexpected argument \"-\""},
      {{"extra", "-x"}, "unexpected argument \"extra\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"images"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto o = Kestrune(args, t / "store");
    EXPECT_EQ(o.out, "") << c.err;
    EXPECT_EQ(o.err, "kestrune: " + c.err + "\n");
    EXPECT_EQ(o.status, 125) << c.err;
  }
}

TEST(Images, ListsValidImageDirectoriesInByteOrder) {
  harness::TempDir t;
  std::string home = t / "store";
  auto empty = Kestrune({"images"}, home);  // no store root at all
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "");
  EXPECT_EQ(empty.status, 0);

  ASSERT_EQ(harness::Sh("mkdir -p " + home + "/images"), 0);
  EXPECT_EQ(Kestrune({"images", "--"}, home).out, "");

  for (const char* d : {"ab", "a_b", "a0", "a.b", "a-b", "Zeta", "x.tmp", ".hidden", "target", "9lives"})
    ASSERT_EQ(mkdir((home + "/images/" + d).c_str(), 0755), 0);
  harness::WriteFile(home + "/images/file", "");
  ASSERT_EQ(symlink("target", (home + "/images/link").c_str()), 0);
  ASSERT_EQ(mkdir((home + "/images/bad\nname").c_str(), 0755), 0);
  auto o = Kestrune({"images"}, home);
  EXPECT_EQ(o.out, "9lives\na-b\na.b\na0\na_b\nab\ntarget\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
}

TEST(Images, StoreRootThatIsAFileIsAnError) {
  harness::TempDir t;
  harness::WriteFile(t / "file", "");
  auto o = Kestrune({"images"}, t / "file");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "kestrune: open " + (t / "file") + "/images: not a directory\n");
  EXPECT_EQ(o.status, 125);
}

TEST(Images, StoreRootFromTheEnvironment) {
  harness::TempDir t;
  ASSERT_EQ(harness::Sh("mkdir -p " + (t / "home/.kestrune/images/fromhome") + " " + (t / "ks/images/fromks")), 0);
  auto run = [&](std::map<std::string, std::string> vars, const std::string& cwd = "") {
    harness::Invocation inv;
    inv.args = {"images"};
    inv.env.vars = std::move(vars);
    inv.cwd = cwd;
    return Exec(inv);
  };
  EXPECT_EQ(run({{"HOME", t / "home"}}).out, "fromhome\n");
  EXPECT_EQ(run({{"HOME", t / "home/"}, {"KESTRUNE_HOME", ""}}).out, "fromhome\n");
  EXPECT_EQ(run({{"HOME", t / "home"}, {"KESTRUNE_HOME", t / "ks"}}).out, "fromks\n");
  EXPECT_EQ(run({{"KESTRUNE_HOME", "ks"}}, t.path()).out, "fromks\n");  // relative, from the cwd
  for (auto vars : {std::map<std::string, std::string>{}, {{"HOME", ""}, {"KESTRUNE_HOME", ""}}}) {
    auto o = run(vars);
    EXPECT_EQ(o.err, "kestrune: cannot resolve the store root: $HOME is not defined\n");
    EXPECT_EQ(o.status, 125);
  }
}

TEST(Images, UnreadableImagesDirectory) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  harness::TempDir t;
  std::string images = t / "store/images";
  ASSERT_EQ(harness::Sh("mkdir -p " + images + "/a && chmod 000 " + images), 0);
  auto o = Kestrune({"images"}, t / "store");
  EXPECT_EQ(o.err, "kestrune: open " + images + ": permission denied\n");
  EXPECT_EQ(o.status, 125);
  chmod(images.c_str(), 0755);
}

}  // namespace
