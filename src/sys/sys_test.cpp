/*
 * Checks the basic layer of `sys`: quoting, lexical path handling, message formatting, text
 * parsing, lower-casing, file operations and running programs. The text tests are mostly tables of
 * input and expected output. The file tests build real trees in a temporary directory and then
 * look at what is left on disk, since what must stay untouched matters as much as the result.
 * Error messages are compared word for word, so a change of wording in the library shows up here.
 * Some tests change state of the whole process (working directory, PATH, descriptor limit) and set
 * it again before they end, so they must not run side by side in threads.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>

#include "sys/env.h"
#include "sys/fd.h"
#include "sys/format.h"
#include "sys/fs.h"
#include "sys/inroot.h"
#include "sys/names.h"
#include "sys/path.h"
#include "sys/proc.h"
#include "sys/quote.h"
#include "sys/tempdir_test.h"
#include "sys/text.h"
#include "sys/unicode.h"

namespace sys {
namespace {

// Every case is checked in both directions: Quote must give `want`, and Unquote must bring back
// the exact input bytes, including invalid UTF-8. An escape added to Quote therefore needs its
// counterpart in Unquote.
TEST(Quote, Table) {
  // `in` is a std::string so that the case beginning with a NUL byte can state its length of 4;
  // built from a bare literal it would end at the NUL and test the empty text.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t", R"("\t")"},
      {"\a\b\f\n\r\v", R"("\a\b\f\n\r\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},                  // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is not valid UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"é", R"("é")"},
      {"日本", R"("日本")"},
      {"\xc2\x85", R"("\u0085")"},      // C1 control
      {"\xc2\xa0", R"("\u00a0")"},      // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},  // zero-width space
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // a format character above U+FFFF
      {"😀", R"("😀")"},
      {"-help", R"("-help")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
    auto back = Unquote(Quote(c.in));
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, c.in);
  }
}

// The forms for texts from elsewhere in messages: bare when nothing needs
// escaping, never a raw control byte, lists cut short.
TEST(Quote, TextsFromElsewhere) {
  struct Case {
    std::string in, ifNeeded, escaped;
  } cases[] = {
      {"/srv/a b.tar", "/srv/a b.tar", "/srv/a b.tar"},
      {"docker://r.example/x:1", "docker://r.example/x:1", "docker://r.example/x:1"},
      {"", "", ""},
      {"a\"b", R"("a\"b")", "a\"b"},
      {"a\\b", R"("a\\b")", "a\\b"},
      {"x\n\x1b[31my", R"("x\n\x1b[31my")", R"(x\n\x1b[31my)"},
      {"\xff\xe2\x80\xa8é", R"("\xff\u2028é")", R"(\xff\u2028é)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteIfNeeded(c.in), c.ifNeeded) << c.ifNeeded;
    EXPECT_EQ(EscapeUnprintable(c.in), c.escaped) << c.ifNeeded;
  }
  EXPECT_EQ(QuoteList({}), "");
  EXPECT_EQ(QuoteList({"a", "b\n", "a"}), R"("a", "b\n")");
  EXPECT_EQ(QuoteList({"a", "b", "c", "d"}, 2), R"("a", "b" and 2 more)");
  // Repeats are dropped before counting: the five items hold three different ones, two are shown,
  // so one is left over, not three.
  EXPECT_EQ(QuoteList({"a", "b", "a", "b", "c"}, 2), R"("a", "b" and 1 more)");
  // PathError shows its path in the QuoteIfNeeded form: a space leaves it bare, a newline brings
  // the quotes.
  EXPECT_EQ(PathError("open", "/s/a b", ENOENT).Message(), "open /s/a b: no such file or directory");
  EXPECT_EQ(PathError("open", "/s/a\nb", ENOENT).Message(), R"(open "/s/a\nb": no such file or directory)");
}

// Clean works on the text alone. A ".." removes the name before it, is dropped at the root of an
// absolute path, and is kept at the front of a relative one, where there is nothing to cancel.
// Names that merely begin with dots, such as "..." and "..c", are ordinary names.
TEST(Path, Clean) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/../a//b/./c/", "/a/b/c"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/b/../../c", "c"},
      {"/a/b/..", "/a"},
      {"/a/..", "/"},
      {"abc/", "abc"},
      {"./a", "a"},
      {"a/./b", "a/b"},
      {"..", ".."},
      {"/..", "/"},
      {"a/..", "."},
      {"../a/..", ".."},
      {"...", "..."},
      {"/a/.b/..c", "/a/.b/..c"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(Path, JoinDirBaseExt) {
  // A later part that begins with a slash is put below the first instead of replacing it. Its ".."
  // still climbs, as the next case shows by leaving rootfs, so Join does not confine a path to its
  // first part.
  EXPECT_EQ(Join({"/data/img/rootfs", "/work"}), "/data/img/rootfs/work");
  EXPECT_EQ(Join({"/data/img/rootfs", "/../etc"}), "/data/img/etc");
  EXPECT_EQ(Join({"", "a", "", "b"}), "a/b");
  // With nothing to join the result is empty, unlike Clean(""), which gives ".".
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"/home/u/", ".kestrune"}), "/home/u/.kestrune");
  EXPECT_EQ(Join({"/", ".kestrune"}), "/.kestrune");

  EXPECT_EQ(Dir("a"), ".");
  EXPECT_EQ(Dir("/a"), "/");
  // Dir cuts at the last slash, so a trailing slash leaves the whole path before it, whereas Base
  // drops trailing slashes first. For "/a/b/" the two are therefore not complementary halves.
  EXPECT_EQ(Dir("/a/b/"), "/a/b");
  EXPECT_EQ(Dir("a/b"), "a");
  EXPECT_EQ(Dir(""), ".");

  EXPECT_EQ(Base("dir/"), "dir");
  EXPECT_EQ(Base("/"), "/");
  EXPECT_EQ(Base("///"), "/");
  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(Base("/srv/a.tar.gz"), "a.tar.gz");

  EXPECT_EQ(Ext("foo."), ".");
  EXPECT_EQ(Ext("foo.tar.gz"), ".gz");
  // The dot belongs to the directory, and Ext looks no further back than the last element.
  EXPECT_EQ(Ext("a.b/c"), "");
  EXPECT_EQ(Ext(".tar"), ".tar");
}

TEST(Path, AbsUsesTheCurrentDirectory) {
  auto cwd = Getwd();
  ASSERT_TRUE(cwd);
  // "x" need not exist: the ".." cancels it in the text before anything could be looked up.
  EXPECT_EQ(*Abs("x/../y"), Join({*cwd, "y"}));
  EXPECT_EQ(*Abs("/a/./b"), "/a/b");
}

TEST(Format, Verbs) {
  Error inner("stat /x: no such file or directory", ENOENT);
  // 1.25 is exact in binary, so it lies right between 1.2 and 1.3, and the tie goes to the even
  // digit, giving 1.2.
  EXPECT_EQ(Format("%s=%d %q %.1f %%", "a", 42, "b\"", 1.25), "a=42 \"b\\\"\" 1.2 %");
  EXPECT_EQ(Format("%.1f %.1f", 5242879.0 / 1048576, -123456.0 / 1048576), "5.0 -0.1");
  // %w keeps the argument as the inner error, which lets Is(ENOENT) find the code through the
  // wrapper. %v, tried last, copies the text and keeps no inner error.
  Error outer = Errorf("archive: %w", inner);
  EXPECT_EQ(outer.Message(), "archive: stat /x: no such file or directory");
  ASSERT_NE(outer.Inner(), nullptr);
  EXPECT_TRUE(outer.Is(ENOENT));
  EXPECT_EQ(Errorf("x: %v", inner).Inner(), nullptr);
}

// A verb that does not fit its argument prints the argument as what it is,
// and one without an argument says so in the text: a faulty message format
// shows in the message instead of crashing or reading past the arguments.
TEST(Format, MismatchedAndMissingArguments) {
  Error inner("inner");
  EXPECT_EQ(Format("%d|%s|%q|%.1f", "text", 7, 8, "t"), "text|7|8|t");
  EXPECT_EQ(Format("%s %d", inner, 2.5), "inner 2.5");
  EXPECT_EQ(Errorf("%w", "not an error").Inner(), nullptr);
  EXPECT_EQ(Format("a %s b %d"), "a %!s(MISSING) b %!d(MISSING)");
  EXPECT_EQ(Format("%s %.1f %q", "x"), "x %!.1f(MISSING) %!q(MISSING)");
  // %v takes the one argument, so %w has none left and says so.
  EXPECT_EQ(Errorf("%v: %w", inner).Message(), "inner: %!w(MISSING)");
  EXPECT_EQ(Format("%s", "a", "surplus"), "a");
  EXPECT_EQ(Format("100%"), "100%");
}

TEST(Text, TrimFieldsSplitParse) {
  // The trimmed characters include U+00A0 and U+0085, two bytes each in UTF-8, so trimming has to
  // go by code point and not by byte.
  EXPECT_EQ(TrimSpace("\xc2\xa0 \t x y \n\xc2\x85"), "x y");
  EXPECT_EQ(TrimSpace(" \n "), "");
  auto f = Fields("  /dev/sda1  1000*\t0 \xc2\xa0 7340032 ");
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0], "/dev/sda1");
  EXPECT_EQ(f[3], "7340032");
  EXPECT_TRUE(Fields(" \t\n").empty());
  // Unlike Fields, Split keeps empty pieces: "a::b" gives "a", "" and "b", and an empty text gives
  // one empty piece.
  EXPECT_EQ(Split("a::b", ':').size(), 3u);
  EXPECT_EQ(Split("", ':').size(), 1u);

  EXPECT_EQ(ParseInt64("+12"), 12);
  // The magnitude of the smallest value is one more than INT64_MAX, so a parser that reads the
  // digits as a positive int64 and then negates would fail here.
  EXPECT_EQ(ParseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseInt64("9223372036854775807"), INT64_MAX);
  // The whole text must be a decimal number: no blanks around it, no unit behind it, no base
  // prefix, and no value outside the range.
  for (const char* bad : {"", "+", "-", "9223372036854775808", "12*3", "5G", " 1", "1 ", "0x10"})
    EXPECT_FALSE(ParseInt64(bad).has_value()) << bad;
}

TEST(Unicode, LowerCase) {
  EXPECT_EQ(ToLowerUTF8("Ubuntu-22.04"), "ubuntu-22.04");
  EXPECT_EQ(ToLowerUTF8("ÄÖÜ ĀĂ ΣΑ Ж İ"), "äöü āă σα ж i");
  // The literal is split because A is a hex digit: written together, "\xffA" would be read as one
  // escape. The invalid byte must pass through unchanged while the letter after it is still
  // lowered.
  EXPECT_EQ(ToLowerUTF8("\xff"
                        "A"),
            "\xff"
            "a");
}

class Files : public ::testing::Test {
 protected:
  // Must stay declared before `dir`, whose initializer reads it, as members are built in the order
  // of declaration. GoogleTest makes a new fixture object for each test, so each starts with a
  // TempDir of its own.
  TempDir tmp;
  const std::string dir = tmp.path();
};

TEST_F(Files, MkdirAllAndItsErrors) {
  ASSERT_TRUE(MkdirAll(dir + "/a/b/c"));
  ASSERT_TRUE(MkdirAll(dir + "/a/b/c/"));
  ASSERT_TRUE(WriteFile(dir + "/f", "x"));
  // The message names the component that blocks the way, /f, and not the longer path asked for.
  auto s = MkdirAll(dir + "/f/g/h");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "mkdir " + dir + "/f: not a directory");
}

TEST_F(Files, RemoveAllDeepTreesAndMissingPaths) {
  EXPECT_TRUE(RemoveAll(dir + "/missing"));
  // Deeper than PATH_MAX and than the descriptors we hold.
  ASSERT_EQ(chdir(dir.c_str()), 0);
  // 3000 levels of "dd/" come to about 9000 bytes, beyond the 4096 of PATH_MAX on Linux. No single
  // call could take the full path, so the tree is built by stepping into each new directory.
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(mkdir("dd", 0755), 0);
    ASSERT_EQ(chdir("dd"), 0);
    if (i % 500 == 0) {
      ASSERT_TRUE(WriteFile("f", "x"));
    }
    // A second deep branch: whichever comes first, the walk goes down
    // again after coming back from the other.
    if (i == 70) {
      for (const char* d : {"ee", "ee/e", "ee/e/e"}) ASSERT_EQ(mkdir(d, 0755), 0);
      ASSERT_TRUE(WriteFile("ee/e/e/f", "x"));
    }
  }
  ASSERT_EQ(symlink("/etc", "link"), 0);
  // Steps out of the tree before it is removed, so that the process does not go on with a deleted
  // working directory.
  ASSERT_EQ(chdir("/"), 0);
  ASSERT_TRUE(RemoveAll(dir + "/dd"));
  EXPECT_FALSE(Lstat(dir + "/dd"));
  EXPECT_TRUE(Stat("/etc/passwd"));  // the link was removed, not followed
}

// What an archive can leave in a staging tree: directories of ours whose mode
// denies their owner reading, writing or searching, nested, and links to a
// read-only directory outside, which must keep its mode and its contents.
TEST_F(Files, RemoveAllOpensUpOurDirectoriesAndNeverFollowsLinks) {
  const std::string outside = dir + "/outside";
  ASSERT_TRUE(MkdirAll(outside));
  ASSERT_TRUE(WriteFile(outside + "/keep", "x"));
  ASSERT_EQ(chmod(outside.c_str(), 0555), 0);
  const std::string tree = dir + "/tree";
  // Parents are listed before their children, so they can be filled while still open. The modes
  // deny different things: 0311 can be entered but not listed, 0666 listed but not entered, 0200
  // neither.
  struct Case {
    const char* path;
    mode_t mode;
  } cases[] = {
      {"ro", 0555},     {"ro/inner", 0555}, {"none", 0000},      {"none/deep", 0000},
      {"noread", 0311}, {"nosearch", 0666}, {"writeonly", 0200}, {"", 0555},  // the top itself last
  };
  for (const Case& c : cases) {
    std::string at = c.path[0] ? tree + "/" + c.path : tree;
    ASSERT_TRUE(MkdirAll(at));
    ASSERT_TRUE(WriteFile(at + "/f", "x"));
    ASSERT_EQ(symlink(outside.c_str(), (at + "/link").c_str()), 0);
  }
  // Modes are set in reverse, children first: once "none" is 0000, "none/deep" could no longer be
  // reached by its owner. The top comes first here, which works because 0555 still permits
  // searching it.
  for (auto c = std::rbegin(cases); c != std::rend(cases); ++c) {
    std::string at = c->path[0] ? tree + "/" + c->path : tree;
    ASSERT_EQ(chmod(at.c_str(), c->mode), 0) << c->path;
  }
  // The streamed text is evaluated when the assertion fails, so in a passing run the removal
  // happens once.
  ASSERT_TRUE(RemoveAll(tree)) << RemoveAll(tree).error().Message();
  EXPECT_FALSE(Lstat(tree));
  auto st = Stat(outside);
  ASSERT_TRUE(st);
  // Following a link would show here even if `keep` survived: RemoveAll adds owner write
  // permission to a directory of ours that denies a removal, turning 0555 into 0755.
  EXPECT_EQ(st->st_mode & 07777, 0555u);
  EXPECT_TRUE(Stat(outside + "/keep"));
  ASSERT_EQ(chmod(outside.c_str(), 0755), 0);
}

// A layer entry's name is cleaned lexically, refused when its ".." climbs
// out; its parent is then resolved inside the root, links of the tree
// followed there, and created as tar would.
TEST_F(Files, EntryParentsAreMadeInsideTheRoot) {
  const std::string rootfs = dir + "/rootfs";
  ASSERT_TRUE(MkdirAll(rootfs));
  ASSERT_TRUE(MkdirAll(dir + "/outside"));
  ASSERT_TRUE(WriteFile(rootfs + "/file", "x"));
  // None of these links may lead out: "/real/etc" counts from the root's own top and does not
  // exist yet, the ".." of "up" stop at that top, and "last" names a host path that must be
  // rebuilt below the root.
  ASSERT_EQ(symlink("/real/etc", (rootfs + "/etc").c_str()), 0);
  ASSERT_EQ(symlink("../../../..", (rootfs + "/up").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/outside").c_str(), (rootfs + "/last").c_str()), 0);
  auto root = InRoot::Open(rootfs + "/");
  ASSERT_TRUE(root) << root.error().Message();

  struct Case {
    // An empty `want` means CleanNames must refuse the name, one starting with a slash is the
    // parent's path inside the root, and anything else is an error message.
    std::string path, want;  // want: where the entry's parent is, or the error
  } cases[] = {
      {"/etc/passwd", "/real/etc"},
      {"up/x/y", "/x"},
      {"./a//b/./c", "/a/b"},
      {"a/../b", "/"},
      {"last/x", dir + "/outside"},
      {"../x", ""},
      {"a/../../x", ""},
      {"file/x", "open " + rootfs + "/file: not a directory"},
      {"file/x/y", "mkdir " + rootfs + "/file: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto names = CleanNames(c.path, DotDot::Refuse);
    if (c.want.empty()) {
      EXPECT_FALSE(names);
      continue;
    }
    ASSERT_TRUE(names);
    // Refuse and Clamp may differ just on names that climb out; for a name that Refuse accepts,
    // both must give the same list.
    EXPECT_EQ(CleanNames(c.path, DotDot::Clamp), names);
    // Drops the entry's own name to leave its parent. "a/../b" cleans to "b", so nothing remains
    // and the parent is the root, "/".
    names->pop_back();
    auto parent = CreateInRoot(*root, RootedPath(*names), MakeAtEnd::Directory);
    if (!c.want.starts_with("/")) {
      // A parent that is there but no directory is what the entry's
      // creation then fails on.
      std::string got = parent ? "found" : parent.error().Message();
      if (parent && !root->OpenResolved(parent->names, O_PATH | O_DIRECTORY))
        got = PathError("open", root->HostPath(parent->names), errno).Message();
      EXPECT_EQ(got, c.want);
      continue;
    }
    ASSERT_TRUE(parent) << parent.error().Message();
    EXPECT_EQ(parent->path, c.want);
  }
  // Gives 0 for a missing path, and also for a link or a file, so one comparison with 0755 checks
  // both kind and mode.
  auto dirMode = [&](const std::string& rel) {
    auto st = Lstat(rootfs + rel);
    return st && S_ISDIR(st->st_mode) ? st->st_mode & 07777 : 0;
  };
  for (const char* made : {"/real", "/real/etc", "/x", "/a", "/a/b"}) EXPECT_EQ(dirMode(made), 0755u) << made;
  // The link's absolute target was made again below the root, at rootfs followed by the full host
  // path.
  EXPECT_EQ(dirMode(dir + "/outside"), 0755u);
  EXPECT_EQ(CleanNames("/../x/..", DotDot::Clamp), PathNames{});
  // SplitNames drops empty and "." parts but keeps "..", because what ".." cancels depends on
  // whether the name before it is a link.
  EXPECT_EQ(SplitNames("/a/./../b//"), (PathNames{"a", "..", "b"}));
  EXPECT_EQ(JoinNames({"usr", "lib", "x"}, 2), "usr/lib");

  auto outside = ReadDir(dir + "/outside");
  ASSERT_TRUE(outside);
  EXPECT_TRUE(outside->empty()) << "something was made outside the root";

  // A lookup that makes nothing names the call that failed.
  auto looked = LookupInRoot(*root, "/file/x/y");
  ASSERT_FALSE(looked);
  EXPECT_EQ(looked.error().Message(), "open " + rootfs + "/file: not a directory");
}

// A walk holds a few descriptors however deep the tree, and climbs back up
// through levels whose descriptors it gave up.
TEST_F(Files, DeepWalksHoldFewDescriptors) {
  const std::string rootfs = dir + "/rootfs";
  ASSERT_TRUE(MkdirAll(rootfs));
  auto root = InRoot::Open(rootfs);
  ASSERT_TRUE(root);
  constexpr int depth = 300;
  std::string deep, up;
  for (int i = 0; i < depth; ++i) deep += "/d";
  // One "../" fewer than the depth: from level 300 the link climbs 299 levels to the first "d", so
  // "top" is looked up in /d and the final path is /d/top/x.
  for (int i = 0; i < depth - 1; ++i) up += "../";
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  // Far below the 300 levels, so a walk that kept a descriptor open for each level would run out.
  low.rlim_cur = 48;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Until the limit is put back, results are just collected. A failing ASSERT returns from the
  // test at once and would leave the low limit in force for the tests after it.
  auto made = CreateInRoot(*root, deep + "/f", MakeAtEnd::EmptyFile);
  auto linked = made ? CreateInRoot(*root, deep, MakeAtEnd::Directory) : made;
  int link = -1;
  if (linked) {
    InRootWalk walk(deep, Intent::Look);
    // The body is empty because Step does the moving; the loop ends at the last name or at the
    // first step that fails.
    while (!walk.AtEnd() && walk.Step(*root)) {
    }
    auto here = walk.Here(*root);
    link = here ? symlinkat((up + "top").c_str(), *here, "up") : -1;
  }
  auto back = LookupInRoot(*root, deep + "/up/x");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_FALSE(made->existed);
  ASSERT_TRUE(linked) << linked.error().Message();
  EXPECT_TRUE(linked->existed);
  ASSERT_EQ(link, 0);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->path, "/d/top/x");
  EXPECT_TRUE(back->viaLink);
  EXPECT_FALSE(back->existed);
}

TEST_F(Files, LookupInRootChangesNothing) {
  const std::string rootfs = dir + "/rootfs";
  ASSERT_TRUE(MkdirAll(rootfs + "/srv"));
  ASSERT_EQ(symlink("/srv", (rootfs + "/data").c_str()), 0);
  auto root = InRoot::Open(rootfs);
  ASSERT_TRUE(root);
  // In the third case "new" does not exist, yet the ".." after it cancels it, so the answer is
  // /srv/x with `existed` false. The last case stays at the root however often it climbs.
  struct Case {
    std::string path;
    bool existed, viaLink;
    std::string want;
  } cases[] = {
      {"/srv", true, false, "/srv"},
      {"/data", true, true, "/srv"},
      {"/data/new/../x", false, true, "/srv/x"},
      {"/../..", true, false, "/"},
  };
  for (const Case& c : cases) {
    auto r = LookupInRoot(*root, c.path);
    ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
    EXPECT_EQ(r->existed, c.existed) << c.path;
    EXPECT_EQ(r->viaLink, c.viaLink) << c.path;
    EXPECT_EQ(r->path, c.want) << c.path;
  }
  auto entries = ReadDir(rootfs + "/srv");
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
}

TEST_F(Files, RenameNeverReplaces) {
  ASSERT_TRUE(MkdirAll(dir + "/a"));
  ASSERT_TRUE(MkdirAll(dir + "/b"));
  // Both directories are empty on purpose: a plain rename would silently replace an empty target
  // directory, so this shows that the existing name is refused.
  auto s = RenameNoReplace(dir + "/a", dir + "/b");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "rename " + dir + "/a " + dir + "/b: file exists");
  EXPECT_TRUE(RenameNoReplace(dir + "/a", dir + "/c"));
}

TEST_F(Files, ReadDirReportsTypesWithoutFollowingLinks) {
  ASSERT_TRUE(MkdirAll(dir + "/d"));
  ASSERT_TRUE(WriteFile(dir + "/f", ""));
  // Points at a directory, so an implementation that followed links would report DT_DIR instead of
  // DT_LNK.
  ASSERT_EQ(symlink("d", (dir + "/l").c_str()), 0);
  auto entries = ReadDir(dir);
  ASSERT_TRUE(entries);
  std::map<std::string, unsigned char> types;
  for (auto& e : *entries) types[e.name] = e.type;
  EXPECT_EQ(types["d"], DT_DIR);
  EXPECT_EQ(types["f"], DT_REG);
  EXPECT_EQ(types["l"], DT_LNK);
  auto bad = ReadDir(dir + "/f");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "open " + dir + "/f: not a directory");
}

TEST_F(Files, LookPathFollowsTheShellRules) {
  ASSERT_TRUE(MkdirAll(dir + "/bin"));
  ASSERT_TRUE(WriteFile(dir + "/bin/tool", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(WriteFile(dir + "/bin/plain", "", 0644));
  ASSERT_TRUE(MkdirAll(dir + "/bin/dir"));
  // PATH belongs to the whole process, so it is saved here and put back at the end for the tests
  // that start programs by name.
  std::string saved = Getenv("PATH");
  setenv("PATH", (dir + "/nope:" + dir + "/bin").c_str(), 1);
  EXPECT_EQ(*LookPath("tool"), dir + "/bin/tool");
  EXPECT_EQ(LookPath("plain").error().Message(), "exec: \"plain\": executable file not found in $PATH");
  // A directory usually has execute bits too, so the mode alone does not make a match; it must not
  // be a directory.
  EXPECT_FALSE(LookPath("dir"));
  ASSERT_EQ(chdir(dir.c_str()), 0);
  // The empty element before the colon stands for the current directory. A program found that way
  // is refused with a message of its own instead of being run or reported as missing.
  setenv("PATH", ":/nonexistent", 1);
  ASSERT_TRUE(WriteFile(dir + "/here", "", 0755));
  EXPECT_EQ(LookPath("here").error().Message(),
            "exec: \"here\": cannot run executable found relative to current directory");
  setenv("PATH", "", 1);
  EXPECT_FALSE(LookPath("sh"));
  setenv("PATH", saved.c_str(), 1);
  ASSERT_EQ(chdir("/"), 0);
}

// A file beside an image's tree is read only as a regular file of that
// directory: never through a link, and a named pipe neither blocks nor is
// read.
TEST(Fs, ReadRegularFileAt) {
  TempDir t;
  ASSERT_TRUE(WriteFile(t / "file", "content", 0644));
  ASSERT_TRUE(WriteFile(t / "secret", "secret", 0600));
  ASSERT_EQ(::symlink((t / "secret").c_str(), (t / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0644), 0);
  ASSERT_TRUE(MkdirAll(t / "dir"));
  Fd dir(::open(t.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  // `name` is looked up from the directory's descriptor, the joined path serves the messages, and
  // 64 is the largest size accepted.
  auto read = [&](const char* name) { return ReadRegularFileAt(dir.get(), name, t / name, 64); };
  EXPECT_EQ(*read("file"), "content");
  EXPECT_EQ(read("link").error().Message(), t / "link" + " is a symbolic link, not a regular file");
  EXPECT_TRUE(read("link").error().Is(ELOOP));
  EXPECT_EQ(read("fifo").error().Message(), t / "fifo" + " is not a regular file");
  EXPECT_EQ(read("dir").error().Message(), t / "dir" + " is not a regular file");
  EXPECT_TRUE(read("missing").error().Is(ENOENT));
  EXPECT_EQ(read("missing").error().Message(), "open " + t / "missing" + ": no such file or directory");
  // One byte over the limit: the read must fail and not hand back the first 64 bytes as if they
  // were the file.
  ASSERT_TRUE(WriteFile(t / "big", std::string(65, 'x'), 0644));
  EXPECT_EQ(read("big").error().Message(), t / "big" + " is larger than 64 bytes");
}

TEST(Proc, RunCombinedCapturesInOrderAndDecodesStatus) {
  // The expected order holds only if both streams go into the same pipe; with one pipe each, "err"
  // could not be placed between the other two lines.
  auto ok = RunCombined({"sh", "-c", "echo out; echo err >&2; echo out2"});
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.output, "out\nerr\nout2\n");
  // `cat` meets end of file at once instead of waiting for a terminal. What was printed before the
  // failure is still returned beside the error.
  auto bad = RunCombined({"sh", "-c", "cat; echo x; exit 3"});  // stdin is /dev/null
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->Message(), "exit status 3");
  EXPECT_EQ(bad.output, "x\n");
  auto sig = RunCombined({"sh", "-c", "kill -KILL $$"});
  ASSERT_TRUE(sig.error);
  EXPECT_EQ(sig.error->Message(), "signal: killed");
  // A name without a slash is searched for in PATH and fails there, whereas the path below goes
  // straight to exec, hence the different prefixes. /etc/passwd has no execute bit, which denies
  // even root.
  auto missing = RunCombined({"no-such-program-kestrune"});
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->Message(), "exec: \"no-such-program-kestrune\": executable file not found in $PATH");
  EXPECT_EQ(missing.output, "");
  auto noexec = RunCombined({"/etc/passwd"});
  ASSERT_TRUE(noexec.error);
  EXPECT_EQ(noexec.error->Message(), "fork/exec /etc/passwd: permission denied");
}

}  // namespace
}  // namespace sys
