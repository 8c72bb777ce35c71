/*
 * Tests record messages through pass, fail and warn, then check the verdict of OK() and the
 * rendered text. The expected endings come from tail, which fills the same counts into one of two
 * full result lines, so a change in wording, order or counting shows up here.
 */
#include <gtest/gtest.h>

#include "doctor/report.h"

namespace doctor {
namespace {

const std::string usable = "RESULT: PASS (%d/%d) \u2014 kestrune sandboxes are usable on this host.\n";
const std::string unusable = "RESULT: FAIL (%d/%d) \u2014 kestrune sandboxes are not usable on this host.\n";

// The empty line and the result line that end every report.
std::string tail(const std::string& format, int passed, int total) {
  std::string out = "\n";
  out += sys::Format(format, passed, total);
  return out;
}

std::string render(const Report& r) {
  std::string out;
  r.Render(out);
  return out;
}

TEST(Report, RenderShapes) {
  Report empty;
  EXPECT_EQ(render(empty), tail(usable, 0, 0));
  EXPECT_TRUE(empty.OK());

  Report warningsOnly;
  warningsOnly.warn("first");
  warningsOnly.warn("second %s", "one");
  EXPECT_TRUE(warningsOnly.OK());
  EXPECT_EQ(render(warningsOnly), "WARNING: first\nWARNING: second one\n" + tail(usable, 0, 0));

  // Checks come first whatever the order of recording.
  Report mixed;
  mixed.pass("one");
  mixed.warn("careful");
  mixed.fail("two %d", 2);
  mixed.pass("three");
  EXPECT_FALSE(mixed.OK());
  // Two of three: the warning was recorded too, but neither count includes it.
  EXPECT_EQ(render(mixed), "PASS: one\nFAIL: two 2\nPASS: three\nWARNING: careful\n" + tail(unusable, 2, 3));

  Report allFailed;
  allFailed.fail("a");
  allFailed.fail("b");
  EXPECT_EQ(render(allFailed), "FAIL: a\nFAIL: b\n" + tail(unusable, 0, 2));

  Report healthy;
  for (int i = 0; i < 7; ++i) healthy.pass("check %d", i);
  // Only the end is compared: the last check, numbered 6, and the counts 7/7.
  EXPECT_TRUE(render(healthy).ends_with("PASS: check 6\n" + tail(usable, 7, 7)));
}

TEST(Report, MessagesAreFormattedAndWrittenUnchanged) {
  Report r;
  r.fail("probe said: %s", "line one\nline two");
  r.pass("%s", "100% sure");  // a "%" among the values is only text
  EXPECT_EQ(r.Checks[0].Msg, "probe said: line one\nline two");
  EXPECT_FALSE(r.Checks[0].OK);
  // The line feed inside the message stays, so the failed check takes two lines of output but
  // counts once in 1/2.
  EXPECT_EQ(render(r), "FAIL: probe said: line one\nline two\nPASS: 100% sure\n" + tail(unusable, 1, 2));
}

TEST(Report, OneFailureAnywhereIsNotOK) {
  // The single failure moves through positions 0, 1 and 2, so a verdict taken from only the first
  // or last check would be caught.
  for (size_t failing = 0; failing < 3; ++failing) {
    Report r;
    for (size_t i = 0; i < 3; ++i) {
      if (i == failing)
        r.fail("x");
      else
        r.pass("x");
    }
    EXPECT_FALSE(r.OK()) << failing;
  }
}

}  // namespace
}  // namespace doctor
