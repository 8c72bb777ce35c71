/*
 * Pins the encoding byte for byte: two tables feed the string escaper and the timestamp formatter
 * with inputs beside their expected text, and the last test checks the whole object. One helper
 * turns a calendar day and a time of day into the clock values they need.
 */
#include "store/json.h"

#include <gtest/gtest.h>

#include <chrono>

namespace store {
namespace {

using namespace std::chrono;

// The sum is in nanoseconds, the finest unit among its terms, so 500ms survives as 500000000; the
// cast then brings it to the tick of the system clock.
system_clock::time_point at(sys_days day, hours h, minutes m, seconds s, nanoseconds ns = {}) {
  return system_clock::time_point(duration_cast<system_clock::duration>(day.time_since_epoch() + h + m + s + ns));
}

// The control-character case gives its length, 3, because a string made from the literal alone
// would stop at the leading zero byte and be empty.
TEST(JSONString, Escaping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"/srv/alpine.tar.gz", R"("/srv/alpine.tar.gz")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\""},  // the neighbour of U+2028 is plain text
      {"é日😀", "\"é日😀\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                    // truncated at the end
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},          // truncated in the middle: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},         // a real U+FFFD stays as it is
  };
  for (const auto& c : cases) {
    // Fresh for each case, since the encoder appends to what is there.
    std::string out;
    appendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

// Half a second before the epoch must round down to second -1 with a fraction of .5; rounding
// towards zero would give second 0 and a negative fraction.
TEST(Timestamp, FractionTrimmedOrLeftOut) {
  const sys_days may1 = 2024y / May / 1;
  struct Case {
    system_clock::time_point t;
    std::string want;
  } cases[] = {
      {at(may1, 12h, 34min, 56s, 123456789ns), "2024-05-01T12:34:56.123456789Z"},
      {at(may1, 12h, 34min, 56s, 500ms), "2024-05-01T12:34:56.5Z"},
      {at(may1, 12h, 34min, 56s), "2024-05-01T12:34:56Z"},
      {at(may1, 12h, 34min, 56s, 100ns), "2024-05-01T12:34:56.0000001Z"},
      {at(may1, 0h, 0min, 0s, 1ns), "2024-05-01T00:00:00.000000001Z"},
      {at(sys_days(2024y / December / 31), 23h, 59min, 59s, 999999990ns), "2024-12-31T23:59:59.99999999Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      // Before the epoch the day must still come out right.
      {system_clock::time_point{} - 500ms, "1969-12-31T23:59:59.5Z"},
      {at(sys_days(1900y / March / 4), 5h, 6min, 7s), "1900-03-04T05:06:07Z"},
      // The ends of what a time point holds: no intermediate value overflows.
      {system_clock::time_point::min(), "1677-09-21T00:12:43.145224192Z"},
      {system_clock::time_point::max(), "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : cases) {
    auto got = formatTimestamp(c.t);
    // Ends the test on an error, as the next line reads the value.
    ASSERT_TRUE(got.has_value()) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ImageJSON, ExactBytes) {
  ImageMeta meta{"alpine", "/srv/alpine.tar.gz", at(2024y / May / 1, 12h, 34min, 56s, 500ms)};
  auto got = encodeImageMeta(meta);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got,
            "{\n"
            "  \"name\": \"alpine\",\n"
            "  \"source\": \"/srv/alpine.tar.gz\",\n"
            "  \"createdAt\": \"2024-05-01T12:34:56.5Z\"\n"
            "}");

  meta.Source = "/srv/a<b&c\"d.tar";
  got = encodeImageMeta(meta);
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->find("  \"source\": \"/srv/a\\u003cb\\u0026c\\\"d.tar\",\n"), std::string::npos) << *got;
}

}  // namespace
}  // namespace store
