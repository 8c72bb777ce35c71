/*
 * Pins down the exact text of the progress line by calling progressText and copyingText with fixed
 * amounts, seconds and widths, so no terminal or clock takes part. Both functions try their forms
 * from longest to shortest and return the first with fewer characters than the width. The tables
 * therefore step the width down across each boundary until nothing fits and the text is empty.
 */
#include "cli/progress.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

constexpr std::uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;

// The first row has no elapsed time, so its rate is 0 and the time left is dropped. In the third,
// 10239 MiB remain at 1 MiB/s, and 10239 seconds print as 2:50:39. The fourth has read more than
// the size, which is capped to 100%.
TEST(ProgressText, Forms) {
  // 57 characters long: a width of 58 shows it whole, while 57 already drops the nine of "Loading:
  // ".
  const std::string full = "Loading: 1.5 GiB of 3.0 GiB (50%), 153.6 MiB/s, 0:10 left";
  struct Case {
    std::uint64_t read, size;
    double seconds;
    unsigned width;
    std::string want;
  } cases[] = {
      {0, 1000, 0, 80, "Loading: 0 B of 1000 B (0%), 0 B/s"},
      {512 * KiB, MiB, 1, 80, "Loading: 512.0 KiB of 1.0 MiB (50%), 512.0 KiB/s, 0:01 left"},
      {MiB, 10 * GiB, 1, 80, "Loading: 1.0 MiB of 10.0 GiB (0%), 1.0 MiB/s, 2:50:39 left"},
      {2 * KiB, KiB, 1, 80, "Loading: 1.0 KiB of 1.0 KiB (100%), 1.0 KiB/s, 0:00 left"},
      // Narrower terminals get shorter forms, always below the width.
      {3 * GiB / 2, 3 * GiB, 10, static_cast<unsigned>(full.size() + 1), full},
      {3 * GiB / 2, 3 * GiB, 10, static_cast<unsigned>(full.size()), full.substr(9)},
      {3 * GiB / 2, 3 * GiB, 10, 49, "1.5 GiB of 3.0 GiB (50%), 153.6 MiB/s, 0:10 left"},
      {3 * GiB / 2, 3 * GiB, 10, 48, "1.5 GiB of 3.0 GiB (50%), 0:10 left"},
      {3 * GiB / 2, 3 * GiB, 10, 35, "50%, 0:10 left"},
      {3 * GiB / 2, 3 * GiB, 10, 14, "50%"},
      {3 * GiB / 2, 3 * GiB, 10, 3, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(progressText("Loading", c.read, c.size, c.seconds, c.width), c.want) << c.width << " " << c.want;
}

// Other steps keep the forms, with their own name in front; a copy, whose
// size nobody knows, shows the amount and the rate.
TEST(ProgressText, StepsAndCopies) {
  // 79 MiB remain at 82 MiB/s, about 0.96 seconds, which rounds to 0:01; the percentage is cut,
  // not rounded, from 34.17.
  EXPECT_EQ(progressText("Applying layer 2 of 3", 41 * MiB, 120 * MiB, 0.5, 80),
            "Applying layer 2 of 3: 41.0 MiB of 120.0 MiB (34%), 82.0 MiB/s, 0:01 left");
  EXPECT_EQ(progressText("Applying layer 2 of 3", 41 * MiB, 120 * MiB, 0.5, 60),
            "41.0 MiB of 120.0 MiB (34%), 82.0 MiB/s, 0:01 left");
  // With this source the longest form has 79 characters, the most that a width of 80 admits.
  const std::string source = "docker://registry.example/library/debian:bookworm";
  struct Case {
    unsigned width;
    std::string want;
  } cases[] = {
      {80, "Copying " + source + ": 41.0 MiB, 20.5 MiB/s"},
      {30, "Copying: 41.0 MiB, 20.5 MiB/s"},
      {29, "41.0 MiB, 20.5 MiB/s"},
      {20, "41.0 MiB"},
      {8, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(copyingText(source, 41 * MiB, 2, c.width), c.want) << c.width;
}

}  // namespace
}  // namespace cli
