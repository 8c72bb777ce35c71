// The readers of df and quota output, and the disk checks that act on what
// they read. Both programs' output is whatever the host prints, so nothing
// here may crash or overflow, whatever the text; quotaNumbers must accept
// exactly the signed 64-bit decimal integers, and the disk checks must keep
// to their two checks and two warnings with fixed wordings.
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "doctor/disk.h"
#include "doctor/report.h"
#include "fuzz_util.h"

namespace {

// An optional sign, one or more ASCII digits, nothing else, in range.
std::optional<std::int64_t> strictInt64(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::string text = (negative ? "-" : "") + std::string(digits);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

bool hasSpace(std::string_view s) {
  for (char c : s)
    if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  return false;
}

// The soft limit counts only where the hard one is 0 (none set).
void numbers(std::string_view blocks, std::string_view soft, std::string_view hard) {
  auto got = doctor::quotaNumbers(blocks, soft, hard);
  std::string_view b = blocks;
  if (b.ends_with('*')) b.remove_suffix(1);
  auto wb = strictInt64(b);
  auto wl = strictInt64(hard);
  if (wl == 0) wl = strictInt64(soft);
  if (!wb || !wl) {
    fuzz::check(!got, "quotaNumbers accepted a field that is not a 64-bit integer");
    return;
  }
  fuzz::check(got.has_value(), "quotaNumbers refused integers");
  fuzz::check(got->blocks == *wb && got->limit == *wl, "quotaNumbers read the wrong numbers");
}

void df(std::string_view out) {
  doctor::DFResult r = doctor::ParseDF(out);
  if (r.device.empty()) {
    fuzz::check(r.availKiB == 0 && r.mount.empty(), "an unreadable df output must give the empty result");
    return;
  }
  fuzz::check(!r.mount.empty(), "a device without a mount point");
  fuzz::check(!hasSpace(r.device) && !hasSpace(r.mount), "a field holds white space");
  fuzz::check(out.find(r.device) != std::string_view::npos && out.find(r.mount) != std::string_view::npos,
              "a field that is not in the output");
}

void quota(std::string_view out) {
  size_t lines = 1;
  for (char c : out) lines += c == '\n';
  std::vector<doctor::QuotaLine> q = doctor::ParseQuota(out);
  fuzz::check(q.size() <= lines, "more quota lines than lines of output");
  for (const doctor::QuotaLine& l : q) {
    fuzz::check(l.FS.starts_with('/'), "a quota filesystem that does not begin with /", l.FS);
    fuzz::check(!hasSpace(l.FS) && out.find(l.FS) != std::string_view::npos, "a quota filesystem not taken as a field");
  }
}

bool startsWithOneOf(const std::string& s, std::initializer_list<const char*> prefixes) {
  for (const char* p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

void disk(unsigned flags, const std::string& homeDF, const std::string& targetDF, const std::string& quotaOut) {
  doctor::Runner run = [&](const std::vector<std::string>& argv) {
    sys::Captured c;
    if (argv[0] == "df" && argv.size() == 3 && argv[2] == "/home/fuzz") {
      c.output = homeDF;
      if (flags & 1) c.error = sys::Error("exit status 1");
    } else if (argv[0] == "df") {
      c.output = targetDF;
      if (flags & 2) c.error = sys::Error("exit status 1");
    } else {
      c.output = quotaOut;
      if (flags & 4) c.error = sys::Error("exit status 1");
    }
    return c;
  };
  doctor::Report report;
  doctor::diskChecks(report, "/target", doctor::Host{run, "", "/home/fuzz", {}, "", {}, {}});
  fuzz::check(report.Checks.size() <= 2 && report.Warnings.size() <= 2, "too many checks or warnings");
  for (const doctor::Check& c : report.Checks)
    fuzz::check(startsWithOneOf(c.Msg, {"at least 5 GiB free space on the build working filesystem (",
                                        "less than 5 GiB free space on the build working filesystem (",
                                        "group quota headroom covers the 5 GiB build footprint",
                                        "group quota headroom below the 5 GiB build footprint; raise the quota "
                                        "before building."}),
                "an unknown check", c.Msg);
  for (const std::string& w : report.Warnings)
    fuzz::check(startsWithOneOf(w, {"could not measure free space on /target \u2014", "target dir is on ",
                                    "no readable group quota tooling on this host \u2014",
                                    "quota tooling present but no group quota lines could be parsed \u2014"}),
                "an unknown warning", w);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::string> parts = fuzz::splitNul(fuzz::bytes(data + 1, size - 1), 5);
  parts.resize(5);
  df(parts[0]);
  df(parts[1]);
  quota(parts[2]);
  numbers(parts[3], "0", parts[4]);
  numbers(parts[3], parts[4], "0");
  // Numbers from the fuzzer also as the fields of a quota line, where the
  // headroom is computed from them.
  quota("/dev/x " + parts[3] + " 0 " + parts[4]);
  disk(data[0], parts[0], parts[1], parts[2]);
  disk(data[0] & 3, parts[0], parts[1], "/dev/sda1 " + parts[3] + " 0 " + parts[4] + "\n");
  return 0;
}
