// The progress line of kestrune load, on a real pseudo-terminal, with the
// real tar, gzip and skopeo. A stand-in for zstd, first on PATH, reads half
// of the compressed archive, says so and waits for the test before it hands
// everything to the real zstd: so the line is seen at 50 %, read from the
// decompressor that tar started, whatever the speed of the host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <regex>

#include "harness.h"
#include "images.h"

using harness::Fifo;
using harness::Outcome;
using harness::Q;
using harness::TempDir;
using harness::Terminal;

namespace {

// What the terminal showed, cut at carriage returns: the progress line's
// states, then what came after it. The terminal turns a line feed into
// "\r\n"; that carriage return is not the program's.
std::vector<std::string> pieces(std::string shown) {
  for (size_t at; (at = shown.find("\r\n")) != std::string::npos;) shown.erase(at, 1);
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t cr; (cr = shown.find('\r', start)) != std::string::npos; start = cr + 1)
    out.push_back(shown.substr(start, cr - start));
  out.push_back(shown.substr(start));
  return out;
}

class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string src = t_ / "src";
    ASSERT_TRUE(harness::MakeBusyboxRootfs(src)) << "busybox is missing";
    archive_ = t_ / "rootfs.tar.zst";
    ASSERT_TRUE(harness::PackTar(src, archive_, {"."}, {"--zstd"}));
    struct stat st;
    ASSERT_EQ(::stat(archive_.c_str(), &st), 0);
    const auto half = (st.st_size + 1) / 2;  // makes 50 %, rounded down
    std::string realZstd = harness::Found("zstd");
    ASSERT_FALSE(realZstd.empty());
    std::string bin = t_ / "bin";
    ASSERT_TRUE(harness::MakeDirs(bin));
    // tar runs "zstd -d" with the archive as standard input.
    harness::WriteFile(bin + "/zstd",
                       "#!/bin/sh\nhead=" + Q(t_ / "head") + "\ndd bs=" + std::to_string(half) +
                           " count=1 of=\"$head\" 2>/dev/null\necho half > " + Q(up_.path()) + "\nread x < " +
                           Q(go_.path()) +
                           "\n[ \"$x\" = fail ] && { echo 'zstd: broken on purpose' >&2; exit 1; }\n"
                           "{ cat \"$head\"; cat; } | " +
                           Q(realZstd) + " \"$@\"\n",
                       0755);
    path_ = harness::PathWith(bin);
  }

  Outcome loadShowing(unsigned short columns, const std::string& seen, const std::string& answer);

  // kestrune load on a terminal `columns` wide; with `errorToo` false its
  // standard error goes to a file instead.
  std::unique_ptr<Terminal> load(unsigned short columns, bool errorToo = true) const {
    harness::Env env;
    env.vars["KESTRUNE_HOME"] = t_ / "store";
    env.vars["HOME"] = t_.path();
    env.path = path_;
    return std::make_unique<Terminal>(
        std::vector<std::string>{harness::Binary(), "load", "-i", archive_, "--name", "img"}, env,
        harness::TerminalOptions{.columns = columns, .errorFile = errorToo ? "" : t_ / "stderr"});
  }

  TempDir t_;
  Fifo up_{t_ / "up"}, go_{t_ / "go"};
  std::string archive_, path_;
};

// One line, drawn over itself and never as wide as the terminal, then erased
// (blanks over its last state) right before the result or error line.
void expectLineThenErased(const std::string& shown, const std::string& last, unsigned columns) {
  std::vector<std::string> p = pieces(shown);
  ASSERT_GE(p.size(), 3u) << shown;
  EXPECT_EQ(p.front(), "") << "something came before the progress line";
  EXPECT_EQ(p.back(), last);
  const std::string& blanks = p[p.size() - 2];
  EXPECT_EQ(blanks.find_first_not_of(' '), std::string::npos) << "the line was not erased: " << blanks;
  size_t widest = 0;
  for (size_t i = 1; i + 2 < p.size(); ++i) widest = std::max(widest, p[i].size());
  EXPECT_LT(widest, columns) << shown;
  // A state drawn over a longer one ends in the blanks that covered the rest.
  const std::string& lastState = p[p.size() - 3];
  EXPECT_GE(blanks.size(), lastState.find_last_not_of(' ') + 1) << "blanks too short to cover the line";
  for (size_t i = 0; i + 1 < p.size(); ++i) EXPECT_EQ(p[i].find('\n'), std::string::npos) << "the line wrapped";
}

// kestrune load on a terminal `columns` wide. Once zstd has read half the
// archive and the terminal shows `seen`, zstd is told `answer` ("go" or
// "fail"). `out` is what the terminal showed.
Outcome Progress::loadShowing(unsigned short columns, const std::string& seen, const std::string& answer) {
  EXPECT_TRUE(harness::RemoveTree(t_ / "store"));
  auto term = load(columns);
  EXPECT_EQ(up_.ReadLine(), "half");
  EXPECT_TRUE(term->WaitFor(seen)) << "no progress line";
  go_.Send(answer);
  Outcome o;
  o.status = term->Wait();
  o.out = term->Shown();
  return o;
}

TEST_F(Progress, LineOnATerminalThenTheResult) {
  const std::regex full(
      R"(Loading: [0-9.]+ (B|KiB|MiB) of [0-9.]+ (KiB|MiB) \(50%\), [0-9.]+ (B|KiB|MiB|GiB)/s(, [0-9]+:[0-9]{2} left)? *)");
  // Narrower terminals get shorter forms of the line.
  for (unsigned short columns : {100, 30, 12}) {
    SCOPED_TRACE(columns);
    Outcome o = loadShowing(columns, "50%", "go");
    EXPECT_EQ(o.status, 0);
    expectLineThenErased(o.out, "Loaded image: img\n", columns);
    if (columns == 100) {
      // The first state at 50 %: the line may have been drawn before zstd
      // got there.
      std::vector<std::string> p = pieces(o.out);
      auto half = std::find_if(p.begin(), p.end(), [](const std::string& s) { return s.find("(50%)") != s.npos; });
      ASSERT_NE(half, p.end()) << o.out;
      EXPECT_TRUE(std::regex_match(*half, full)) << *half;
    }
  }
}

TEST_F(Progress, ErasedBeforeTheErrorLine) {
  Outcome o = loadShowing(100, "(50%)", "fail");
  EXPECT_EQ(o.status, 125);
  std::vector<std::string> p = pieces(o.out);
  ASSERT_GE(p.size(), 3u);
  EXPECT_TRUE(p.back().starts_with("kestrune: unpacking " + archive_ + " failed: exit status 2\n")) << p.back();
  EXPECT_NE(p.back().find("zstd: broken on purpose"), std::string::npos) << p.back();
  EXPECT_EQ(p[p.size() - 2].find_first_not_of(' '), std::string::npos) << "the line was not erased";
  EXPECT_FALSE(harness::Exists(t_ / "store/images/img"));
}

// Standard output on the terminal but standard error not: exactly what a
// load prints anywhere else.
TEST_F(Progress, NothingWhenStandardErrorIsNoTerminal) {
  auto term = load(100, false);
  ASSERT_EQ(up_.ReadLine(), "half");
  go_.Send("go");
  EXPECT_EQ(term->Wait(), 0);
  EXPECT_EQ(term->Output(), "Loaded image: img\n");
  EXPECT_EQ(harness::ReadFile(t_ / "stderr"), "");
}

// A layered image shows each layer as it is applied, and a reference what
// skopeo copies first for a registry's image (here a stand-in that writes
// the layout a little later), never for an oci: directory, which is read
// where it lies: every state on the one line, never as wide as the
// terminal, erased before the result. Without a terminal, nothing.
TEST(LayeredProgress, EveryLayerAndTheCopyOnTheLine) {
  TempDir t;
  const std::string layout = t / "layout", archive = t / "image.tar", home = t / "home";
  images::WriteOciLayout(layout, images::Image{{images::OciLayer({images::File("a", "a")}, images::Compress::Gzip),
                                                images::OciLayer({images::File("b", "b")})},
                                               ""});
  ASSERT_TRUE(harness::PackTar(layout, archive));
  const std::string bin = t / "bin";
  ASSERT_TRUE(harness::MakeDirs(bin));
  harness::WriteFile(
      bin + "/skopeo",
      "#!/bin/sh\nfor a; do d=${a#oci:}; done\nmkdir -p \"$d\"\nsleep 0.5\ncp -R " + Q(layout) + "/. \"$d\"/\n", 0755);
  const std::string reference = "oci:" + layout + ":latest", registry = "docker://127.0.0.1:1/test/img";
  auto layerLine = [](int n) {
    return std::regex("Applying layer " + std::to_string(n) +
                      R"( of 2: [0-9.]+ (B|KiB) of [0-9.]+ (B|KiB) \([0-9]+%\), [0-9.]+ (B|KiB|MiB)/s.*)");
  };
  struct Case {
    std::string input;
    unsigned short columns;
    std::vector<std::regex> lines;  // seen in this order among the line's states
  } cases[] = {
      {archive, 100, {layerLine(1), layerLine(2)}},
      {registry,
       200,
       {std::regex("Copying " + registry + R"(: [0-9.]+ (B|KiB), [0-9.]+ (B|KiB|MiB)/s *)"), layerLine(1),
        layerLine(2)}},
      {reference, 200, {layerLine(1), layerLine(2)}},
      {reference, 24, {}},
  };
  harness::Env env;
  env.path = harness::PathWith(bin);
  env.vars["KESTRUNE_HOME"] = t / "store";
  env.vars["HOME"] = home;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " on " + std::to_string(c.columns) + " columns");
    ASSERT_TRUE(harness::RemoveTree(t / "store"));
    Terminal term({harness::Binary(), "load", "-i", c.input, "--name", "img"}, env,
                  harness::TerminalOptions{.columns = c.columns});
    ASSERT_EQ(term.Wait(), 0) << term.Shown();
    expectLineThenErased(term.Shown(), "Loaded image: img\n", c.columns);
    std::vector<std::string> p = pieces(term.Shown());
    size_t at = 0;
    for (const std::regex& line : c.lines) {
      while (at < p.size() && !std::regex_match(p[at], line)) ++at;
      EXPECT_LT(at, p.size()) << "a state of the line is missing: " << term.Shown();
    }
    if (!c.input.starts_with("docker://")) {
      EXPECT_EQ(term.Shown().find("Copying"), std::string::npos);
    }
  }
  // Standard error not a terminal: exactly what a load prints anywhere else.
  ASSERT_TRUE(harness::RemoveTree(t / "store"));
  Terminal quiet({harness::Binary(), "load", "-i", reference, "--name", "img"}, env,
                 harness::TerminalOptions{.errorFile = t / "stderr"});
  EXPECT_EQ(quiet.Wait(), 0);
  EXPECT_EQ(quiet.Output(), "Loaded image: img\n");
  EXPECT_EQ(harness::ReadFile(t / "stderr"), "");
}

}  // namespace
