#include "doctor/disk.h"

#include <limits>

#include "sys/path.h"
#include "sys/text.h"

namespace doctor {
namespace {

// Limit minus blocks, held at the ends of the range: both come from text and
// may be anything a 64-bit integer can hold.
std::int64_t headroomKiB(const QuotaLine& q) {
  std::int64_t headroom = 0;
  if (__builtin_sub_overflow(q.Limit, q.Blocks, &headroom))
    return q.Blocks < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return headroom;
}

// The device of the home filesystem, or "" when HOME is unset or df cannot say.
std::string homeDevice(const Host& host) {
  if (host.home.empty()) return "";
  sys::Captured df = host.run({"df", "-Pk", host.home});
  if (df.error) return "";
  return ParseDF(df.output).device;
}

}  // namespace

DFResult ParseDF(std::string_view output) {
  const std::vector<std::string_view> lines = sys::Split(sys::TrimSpace(output), '\n');
  if (lines.size() < 2) return {};
  const std::vector<std::string_view> fields = sys::Fields(lines[1]);
  if (fields.size() < 6) return {};
  std::optional<std::int64_t> avail = sys::ParseInt64(fields[3]);
  if (!avail) return {};
  return DFResult{std::string(fields[0]), *avail, std::string(fields[5])};
}

std::optional<QuotaNumbers> quotaNumbers(std::string_view blocks, std::string_view soft, std::string_view hard) {
  if (blocks.ends_with('*')) blocks.remove_suffix(1);
  std::optional<std::int64_t> b = sys::ParseInt64(blocks);
  if (!b) return std::nullopt;
  std::optional<std::int64_t> l = sys::ParseInt64(hard);
  if (l && *l == 0) l = sys::ParseInt64(soft);
  if (!l) return std::nullopt;
  return QuotaNumbers{*b, *l};
}

std::vector<QuotaLine> ParseQuota(std::string_view output) {
  std::vector<QuotaLine> result;
  // quota prints a filesystem name too long for its column alone on a line
  // and the numbers on the next; the name waits here for them.
  std::string pendingFS;
  for (std::string_view text : sys::Split(output, '\n')) {
    const std::vector<std::string_view> f = sys::Fields(text);
    if (f.empty()) continue;
    if (f.size() == 1 && f[0].starts_with('/')) {
      pendingFS = std::string(f[0]);
    } else if (f[0].starts_with('/') && f.size() >= 4) {
      if (auto n = quotaNumbers(f[1], f[2], f[3])) {
        result.push_back(QuotaLine{std::string(f[0]), n->blocks, n->limit});
        pendingFS.clear();
      }
    } else if (!pendingFS.empty() && f.size() >= 3) {
      if (auto n = quotaNumbers(f[0], f[1], f[2])) {
        result.push_back(QuotaLine{pendingFS, n->blocks, n->limit});
        pendingFS.clear();
      }
    }
  }
  return result;
}

void diskChecks(Report& report, const std::string& target, const Host& host) {
  const std::string homeFS = homeDevice(host);

  DFResult df;
  if (sys::Captured out = host.run({"df", "-Pk", target}); !out.error) df = ParseDF(out.output);
  const bool deviceKnown = !df.device.empty();
  if (!deviceKnown) {
    report.warn("could not measure free space on %s \u2014 only the quota check applies", target);
  } else {
    if (!homeFS.empty() && homeFS != df.device)
      report.warn(
          "target dir is on %s (mounted at %s), not the home filesystem (%s) \u2014 builds will run on slower storage",
          df.device, df.mount, homeFS);
    if (df.availKiB >= MinFreeKiB)
      report.pass("at least %d GiB free space on the build working filesystem (%s, device %s)", minGiB, df.mount,
                  df.device);
    else
      report.fail("less than %d GiB free space on the build working filesystem (%s)", minGiB, df.mount);
  }

  sys::Captured quota = host.run({"quota", "-g"});
  if (quota.error || sys::TrimSpace(quota.output).empty()) {
    report.warn("no readable group quota tooling on this host \u2014 only free space was checked");
    return;
  }
  const std::vector<QuotaLine> lines = ParseQuota(quota.output);
  if (lines.empty()) {
    report.warn("quota tooling present but no group quota lines could be parsed \u2014 only free space was checked");
    return;
  }

  bool ok = true;
  std::string detail;
  const std::string deviceBase = sys::Base(df.device);
  for (const QuotaLine& q : lines) {
    const std::string fsBase = sys::Base(q.FS);
    // quota and df may name one device by different paths; the base names
    // still agree. Without a device every line may be the target's.
    if (deviceKnown && fsBase != deviceBase) continue;
    if (q.Limit == 0) continue;  // nothing limits this filesystem
    const std::int64_t headroom = headroomKiB(q);
    if (headroom < MinFreeKiB) {
      ok = false;
      detail += sys::Format(" %s: %.1f GiB free of quota;", fsBase,
                            static_cast<double>(headroom) * (1.0 / 1024) * (1.0 / 1024));
    }
  }
  if (ok)
    report.pass("group quota headroom covers the %d GiB build footprint", minGiB);
  else
    report.fail("group quota headroom below the %d GiB build footprint; raise the quota before building.%s", minGiB,
                detail);
}

}  // namespace doctor
