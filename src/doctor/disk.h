// The disk checks: room for a build on the filesystem of the target
// directory, as free space (df -Pk) and as headroom under the caller's group
// quotas (quota -g), and whether that filesystem is the home filesystem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doctor/host.h"
#include "doctor/report.h"

namespace doctor {

// The footprint of one build, in KiB and in the whole GiB that messages print.
inline constexpr std::int64_t MinFreeKiB = 5242880;
inline constexpr int minGiB = 5;

// What df -Pk says about the filesystem of one path; an empty device means
// the output could not be read.
struct DFResult {
  std::string device;
  std::int64_t availKiB = 0;
  std::string mount;
};

// Reads the first data line of df's portable output. Only the sixth field is
// the mount point, so a mount point with blanks in it is cut short.
DFResult ParseDF(std::string_view output);

// One usable line of quota output; sizes in KiB.
struct QuotaLine {
  std::string FS;  // always begins with "/"
  std::int64_t Blocks = 0;
  // The limit that counts: the hard limit, or the soft one where quota
  // prints 0 for "no hard limit"; 0 when neither is set.
  std::int64_t Limit = 0;
};

// The usable lines of quota -g output, in order, including those whose long
// filesystem name quota printed alone on the line before the numbers.
std::vector<QuotaLine> ParseQuota(std::string_view output);

// The blocks (which quota marks with a trailing "*" when over the soft
// limit) and the limit that counts as integers: the hard limit, or the soft
// limit when the hard one is 0, which quota prints for none. nullopt when a
// field that is read is not an integer; the soft one is read only then.
struct QuotaNumbers {
  std::int64_t blocks;
  std::int64_t limit;
};
std::optional<QuotaNumbers> quotaNumbers(std::string_view blocks, std::string_view soft, std::string_view hard);

// Records at most two checks (free space, quota headroom) and two warnings.
void diskChecks(Report& report, const std::string& target, const Host& host);

}  // namespace doctor
