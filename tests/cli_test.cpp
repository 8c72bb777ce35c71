// The dispatcher, the usage text, the version and the images listing, as a
// user at a shell sees them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "harness.h"

using harness::Exec;
using harness::Kestrune;

namespace {

// Runs kestrune with chosen arguments and environments and compares its standard output, standard
// error and exit status with exact text. usageText() asks for the help once per process and keeps
// it. The layout test checks that text line by line, and the dispatch table then uses it whole as
// an expected value, so an error in its wording shows up in the layout test and not in the table.
// The images tests each build a store in a temporary directory of their own and name it either by
// path or through the environment.
std::string usageText() {
  static std::string text = Exec(std::vector<std::string>{"help"}).out;
  return text;
}

// The lines are found by their section, not by their number, so that a new
// command or flag changes only its own line here.
TEST(Dispatch, UsageTextLayout) {
  std::string u = usageText();
  ASSERT_FALSE(u.empty());
  ASSERT_EQ(u.back(), '\n');
  std::vector<std::string> lines;
  size_t start = 0;
  // Only text ended by a line feed becomes a line, which is why the last character is asserted
  // first: an unterminated last line would be dropped unnoticed.
  for (size_t nl; (nl = u.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(u.substr(start, nl - start));
  ASSERT_GE(lines.size(), 5u);
  // What the sandbox isolates, and what it does not: one sentence each.
  EXPECT_EQ(lines[0],
            "kestrune \u2014 runs a command in a bwrap sandbox with its own root, /proc, /dev, /tmp, PIDs and uid.");
  EXPECT_EQ(lines[1], "It does not isolate the network, resource use or the host paths you bind in.");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "Usage:");
  EXPECT_EQ(lines.back(), "The store lives in $KESTRUNE_HOME (default ~/.kestrune).");

  // A section: the lines after its title, up to the next empty line.
  auto section = [&](const std::string& title) {
    std::vector<std::string> body;
    auto at = std::find(lines.begin(), lines.end(), title);
    // EXPECT, not ASSERT: the fatal form returns without a value, which a lambda returning a
    // vector cannot do.
    EXPECT_NE(at, lines.end()) << title;
    if (at != lines.end())
      for (++at; at != lines.end() && !at->empty(); ++at) body.push_back(*at);
    return body;
  };
  auto has = [](const std::vector<std::string>& body, const std::string& line) {
    return std::find(body.begin(), body.end(), line) != body.end();
  };
  const std::vector<std::string> commands = section("Usage:");
  for (const char* line : {
           "  kestrune run [flags] IMAGE COMMAND [ARG...]   run a command in a sandbox",
           "  kestrune load -i ARCHIVE|REF [--name NAME]    import a rootfs archive as an image",
           "  kestrune save NAME -o FILE                    write an image to one OCI archive file",
           "  kestrune rmi NAME...                          remove images from the store",
           "  kestrune version                              print the version",
       })
    EXPECT_TRUE(has(commands, line)) << line;
  // The search above ignores order, so these two pin the ends of the list: run comes first and
  // version last.
  EXPECT_EQ(commands.front().substr(0, 14), "  kestrune run");
  EXPECT_EQ(commands.back().substr(0, 18), "  kestrune version");
  for (const std::string& line : commands) {
    // Descriptions start at index 48 with at least two spaces before them, so a synopsis may take
    // 46 characters at most. The run line takes 45 and is followed by three spaces.
    EXPECT_EQ(line.find_first_not_of(' ', 46), 48u) << line;
    EXPECT_EQ(line.substr(46, 2), "  ") << line;
  }

  // Each flag's line is pinned with what the flag adds (run_flags_test.cpp).
  const std::vector<std::string> flags = section("Run flags:");
  EXPECT_GE(flags.size(), 7u);
  for (const std::string& line : flags) {
    // The same rule for flags, further left: two spaces at 29 and 30, the description from 31.
    EXPECT_EQ(line.substr(29, 2), "  ") << line;
    EXPECT_NE(line[31], ' ') << line;
  }
  // The title, two sentences, the two sections and the store line.
  EXPECT_EQ(lines.size(), 4 + commands.size() + 2 + flags.size() + 2);
  // The column checks count characters, and a tab would count as one while showing as several.
  EXPECT_EQ(u.find('\t'), std::string::npos);
}

// Asked-for usage goes to standard output with status 0; with no command or an unknown one it goes
// to standard error with 125. Words after help or --version are ignored. Command names match
// exactly, case and dashes included, and an unknown one is quoted with its control characters
// escaped, so a tab shows as a backslash and a t.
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
    // The first row has no arguments, so there is no args[0] to read.
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(o.out, c.out) << label;
    EXPECT_EQ(o.err, c.err) << label;
    EXPECT_EQ(o.status, c.status) << label;
  }
}

// images takes no positional argument. Parsing stops at the first one, so "extra -x" complains of
// extra and not of -x; a lone "-" is positional too, and "--" only ends the flags. An unknown flag
// is reported with one dash and without its value, however it was typed.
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

  ASSERT_TRUE(harness::MakeDirs(home + "/images"));
  // An images directory with nothing in it lists nothing, and a bare "--" counts as no argument.
  EXPECT_EQ(Kestrune({"images", "--"}, home).out, "");

  // Made out of order, so the sorted output cannot come from the order of creation. Byte order
  // puts "-" (0x2d) before "." (0x2e), "0" (0x30), "_" (0x5f) and "b" (0x62), whatever the locale.
  // Zeta, x.tmp and .hidden are left out for their names.
  for (const char* d : {"ab", "a_b", "a0", "a.b", "a-b", "Zeta", "x.tmp", ".hidden", "target", "9lives"})
    ASSERT_EQ(mkdir((home + "/images/" + d).c_str(), 0755), 0);
  harness::WriteFile(home + "/images/file", "");
  // The link leads to a valid image directory, so a check that followed links would list it.
  ASSERT_EQ(symlink("target", (home + "/images/link").c_str()), 0);
  // Listed as it stands, this name would take two lines. It is skipped without a warning.
  ASSERT_EQ(mkdir((home + "/images/bad\nname").c_str(), 0755), 0);
  auto o = Kestrune({"images"}, home);
  EXPECT_EQ(o.out, "9lives\na-b\na.b\na0\na_b\nab\ntarget\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
}

// Unlike a missing root, which lists as empty, a root of the wrong type fails, and the message
// names the images path below it.
TEST(Images, StoreRootThatIsAFileIsAnError) {
  harness::TempDir t;
  harness::WriteFile(t / "file", "");
  auto o = Kestrune({"images"}, t / "file");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "kestrune: open " + (t / "file") + "/images: not a directory\n");
  EXPECT_EQ(o.status, 125);
}

// A non-empty KESTRUNE_HOME wins, otherwise .kestrune under HOME is used, and an empty variable
// counts as unset. Each root holds a differently named image, so the output tells which one was
// read.
TEST(Images, StoreRootFromTheEnvironment) {
  harness::TempDir t;
  ASSERT_TRUE(harness::MakeDirs(t / "home/.kestrune/images/fromhome"));
  ASSERT_TRUE(harness::MakeDirs(t / "ks/images/fromks"));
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
  // The first element spells out the map type because auto can deduce nothing from a nested brace
  // list alone.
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
  ASSERT_TRUE(harness::MakeDirs(images + "/a"));
  ASSERT_TRUE(harness::Chmod(images, 0));
  auto o = Kestrune({"images"}, t / "store");
  EXPECT_EQ(o.err, "kestrune: open " + images + ": permission denied\n");
  EXPECT_EQ(o.status, 125);
  // With mode 0 not even the owner can list or remove what is inside, so the mode must be restored
  // before the tree can be deleted. The checks above are EXPECTs, so a failed one still reaches
  // this line.
  chmod(images.c_str(), 0755);
}

}  // namespace
