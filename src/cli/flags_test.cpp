/*
 * Runs whole argument lists through the flag parser and checks three things: the exact text of a
 * failure, what reaches the bound variables, and what is left as positional arguments. The first
 * tests register values by hand in a FlagSet; the last has bindFlags build the set from a
 * constexpr table and also pins the usage text. Each table case gets a new set and new targets, so
 * nothing that one case sets is seen by the next.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <span>
#include <variant>

namespace cli {
namespace {

// A flag set shaped like the run command's: text values, a boolean, and one
// value registered under two names.
struct Fixture {
  std::string text, other;
  bool flag = false;
  // The values are given the addresses of the strings above and of `flag`, and the set is given
  // the addresses of the values, so all of them live together in one Fixture.
  StringValue textValue{&text}, otherValue{&other};
  BoolValue flagValue{&flag};
  FlagSet set;
  Fixture() {
    // Both names share one value object: after "-w /x --workdir /y" the text is /y, the later one.
    set.Var(&textValue, "w");
    set.Var(&textValue, "workdir");
    set.Var(&otherValue, "name");
    set.Var(&flagValue, "rm");
  }
};

// Messages about a known or unknown flag name it with one dash however it was typed: --x=1 is
// reported as -x. The syntax errors repeat the argument as written.
TEST(Flags, Messages) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-h"}, "flag: help requested"},
      {{"--help"}, "flag: help requested"},
      {{"-help=x"}, "flag: help requested"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"--H"}, "flag provided but not defined: -H"},
      {{"-w"}, "flag needs an argument: -w"},
      {{"--workdir"}, "flag needs an argument: -workdir"},
      {{"--rm=yes"}, "invalid boolean value \"yes\" for -rm: parse error"},
      {{"-rm="}, "invalid boolean value \"\" for -rm: parse error"},
      {{"--rm=TRUE", "-x", "-y"}, "flag provided but not defined: -x"},  // stops at the first failure
  };
  for (const auto& c : cases) {
    Fixture f;
    auto st = f.set.Parse(c.args);
    // An ASSERT, because the next line reads error(), which only a failed parse has.
    ASSERT_FALSE(st) << c.err;
    EXPECT_EQ(st.error().Message(), c.err);
  }
}

// A value whose Set always fails shows how each kind of flag wraps the error.
struct Refusing : Value {
  // Tells the parser whether the flag can stand without a value, and so which wording wraps the
  // failure.
  bool boolean;
  explicit Refusing(bool b) : boolean(b) {}
  sys::Status Set(std::string_view) override { return sys::Fail("nope"); }
  bool IsBoolFlag() const override { return boolean; }
};

TEST(Flags, SetFailuresAreWrapped) {
  Refusing b(true), v(false);
  FlagSet set;
  set.Var(&b, "p");
  set.Var(&v, "v");
  // A boolean flag does not take the next argument, so 8080:80 is missing from this message;
  // joined with "=" below, it is quoted.
  EXPECT_EQ(set.Parse({"-p", "8080:80"}).error().Message(), "invalid boolean flag p: nope");
  EXPECT_EQ(set.Parse({"--p=8080:80"}).error().Message(), "invalid boolean value \"8080:80\" for -p: nope");
  auto st = set.Parse({"--v=/a"});
  EXPECT_EQ(st.error().Message(), "invalid value \"/a\" for flag -v: nope");
  // The cause stays reachable as an error of its own, beside the text that wraps it.
  ASSERT_NE(st.error().Inner(), nullptr);
  EXPECT_EQ(st.error().Inner()->Message(), "nope");
  // The value is quoted with escapes: a real tab comes out as a backslash and a t.
  EXPECT_EQ(set.Parse({"-v", "x\ty"}).error().Message(), "invalid value \"x\\ty\" for flag -v: nope");
}

// A text flag takes the next argument whatever it looks like, even -x or --. Only the first "="
// splits, so --w=a=b gives a=b. Parsing ends at the first argument that is no flag; a lone "-" and
// an empty one count as such and stay in Args, while a "--" that ends the flags is dropped, but
// only once.
TEST(Flags, ValuesAndPositionals) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
    bool flag;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "", false, {}},
      {{"-w", "-x"}, "-x", false, {}},
      {{"-w", "--"}, "--", false, {}},
      {{"--w=a=b"}, "a=b", false, {}},
      {{"-w="}, "", false, {}},
      {{"-w", "/x", "--workdir", "/y"}, "/y", false, {}},
      {{"--rm", "false"}, "", true, {"false"}},
      {{"-rm=false"}, "", false, {}},
      {{"--rm=t", "-rm"}, "", true, {}},
      {{"--", "-w", "x"}, "", false, {"-w", "x"}},
      {{"-", "-w", "x"}, "", false, {"-", "-w", "x"}},
      {{"", "-w", "x"}, "", false, {"", "-w", "x"}},
      {{"img", "--rm"}, "", false, {"img", "--rm"}},
      {{"--rm", "--", "--"}, "", true, {"--"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.set.Parse(c.args));
    EXPECT_EQ(f.text, c.text);
    EXPECT_EQ(f.flag, c.flag);
    EXPECT_EQ(f.set.Args(), c.rest);
  }
}

TEST(Flags, BooleanForms) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    Fixture f;
    ASSERT_TRUE(f.set.Parse({std::string("--rm=") + t}));
    EXPECT_TRUE(f.flag) << t;
  }
  for (const char* no : {"0", "f", "F", "false", "FALSE", "False"}) {
    Fixture f;
    // Starts as true, so a parse that left the flag untouched would fail the check.
    f.flag = true;
    ASSERT_TRUE(f.set.Parse({std::string("--rm=") + no}));
    EXPECT_FALSE(f.flag) << no;
  }
  // Neither case nor blanks are smoothed over: TRUE is accepted, tRUE and " true" are not.
  for (const char* bad : {"yes", "tRUE", "2", " true"}) {
    Fixture f;
    EXPECT_FALSE(f.set.Parse({std::string("--rm=") + bad})) << bad;
  }
}

// Declared flags bound to their options: each name of a flag sets the same
// member, the types' Sets as the parser calls them, and a usage line for
// each flag with help that is not hidden.
struct Options {
  std::string dir;
  bool rm = false, a = false, b = false;
  // Comparing whole objects also catches a flag that changes a member it is not bound to.
  bool operator==(const Options&) const = default;
};
using TestFlag = Flag<std::variant<Text<Options>, Bool<Options>, Bools<Options>, Refused>>;
// The dashes written here are those of the usage text; the parser takes either count, as --w and
// -workdir show below.
constexpr TestFlag testFlags[] = {
    {.names = {"-w", "--workdir"}, .type = Text{&Options::dir}, .value = "DIR", .help = "where"},
    {.names = {"--rm"}, .type = Bool{&Options::rm}, .help = "remove"},
    {.names = {"-ab", "-ba"}, .type = Bools{&Options::a, &Options::b}, .help = "both", .hidden = true},
    {.names = {"-p", "--publish"}, .type = Refused{"why"}},
};

// Bools sets its members together: -ab turns both on and --ab=false both off again. A Refused flag
// parses like a boolean one, so "-p 80" fails at -p without taking 80 as its value.
TEST(DeclaredFlags, BoundToTheirOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    bool rm, a, b;
    std::string err;
  } cases[] = {
      {{"-w", "/a", "--workdir=/b", "x"}, "/b", false, false, false, ""},
      {{"--w", "/a", "-workdir", "/c"}, "/c", false, false, false, ""},
      {{"--rm", "-ba"}, "", true, true, true, ""},
      {{"-ab", "--ab=false"}, "", false, false, false, ""},
      {{"-ab=2"}, "", false, false, false, "invalid boolean value \"2\" for -ab: parse error"},
      {{"--publish=80"},
       "",
       false,
       false,
       false,
       "invalid boolean value \"80\" for -publish: flag -publish is not supported: why"},
      {{"-p", "80"}, "", false, false, false, "invalid boolean flag p: flag -p is not supported: why"},
      {{"--", "--rm"}, "", false, false, false, ""},
  };
  for (const Case& c : cases) {
    Options o;
    // Parse writes through the set into `o`, so `o` is declared first and outlives it.
    FlagSet set = bindFlags(std::span<const TestFlag>(testFlags), o);
    auto st = set.Parse(c.args);
    EXPECT_EQ(st ? "" : st.error().Message(), c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o, (Options{c.dir, c.rm, c.a, c.b})) << ::testing::PrintToString(c.args);
  }
  // A flag without a short name is indented by four more columns, which lines up the long names.
  // -ab is left out as hidden, -p because it has no help.
  EXPECT_EQ(usageLines(std::span<const TestFlag>(testFlags)),
            "  -w, --workdir DIR            where\n"
            "      --rm                     remove\n");
}

}  // namespace
}  // namespace cli
