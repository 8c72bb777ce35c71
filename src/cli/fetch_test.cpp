/*
 * Runs fetchOptions against a table of values for the stall variable, setting or unsetting it in
 * the test's own process each time.
 */
#include "cli/fetch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

namespace cli {
namespace {

// KESTRUNE_STALL_SECONDS: whole seconds from 1, anything else refused with
// the value quoted; unset or empty, the default.
TEST(FetchOptions, StallSecondsFromTheEnvironment) {
  // 2147483647 and 2147483648 lie on either side of the int limit; the last value is too large
  // even for 64 bits.
  struct Case {
    const char* value;  // nullptr: unset
    long long seconds;  // 0: refused
  } cases[] = {
      {nullptr, 60},
      {"", 60},
      {"1", 1},
      {"300", 300},
      {"2147483647", 2147483647},
      {"0", 0},
      {"-5", 0},
      {"+5", 0},
      {"1.5", 0},
      {" 9", 0},
      {"9s", 0},
      {"abc", 0},
      {"2147483648", 0},
      {"99999999999999999999", 0},
  };
  for (const Case& c : cases) {
    if (c.value)
      ::setenv(StallSecondsVariable, c.value, 1);
    else
      ::unsetenv(StallSecondsVariable);
    // The variable is cleared right after the call, before an ASSERT can leave the test and pass
    // the value on to a later one.
    auto fetch = fetchOptions();
    ::unsetenv(StallSecondsVariable);
    const std::string shown = c.value ? c.value : "(unset)";
    if (c.seconds == 0) {
      ASSERT_FALSE(fetch.has_value()) << shown;
      // Building a string from c.value is sound here because the unset case expects 60, not 0.
      EXPECT_EQ(fetch.error().Message(), "invalid value \"" + std::string(c.value) +
                                             "\" for KESTRUNE_STALL_SECONDS: want whole seconds from 1 to 2147483647")
          << shown;
      continue;
    }
    ASSERT_TRUE(fetch.has_value()) << shown << ": " << fetch.error().Message();
    EXPECT_EQ(fetch->StallLimit, std::chrono::seconds(c.seconds)) << shown;
    EXPECT_TRUE(fetch->VerifyTls) << shown;
  }
}

}  // namespace
}  // namespace cli
