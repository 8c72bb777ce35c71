/*
 * Turns the recorded checks and warnings into a verdict and a printable text; warnings are printed
 * but do not affect the verdict.
 */
#include "doctor/report.h"

#include <algorithm>

#include "sys/fd.h"

namespace doctor {

// A report without checks is OK, since none_of holds for an empty range; it renders as PASS (0/0).
bool Report::OK() const {
  return std::none_of(Checks.begin(), Checks.end(), [](const Check& c) { return !c.OK; });
}

void Report::Render(std::string& out) const {
  int passed = 0;
  for (const Check& c : Checks) {
    out += sys::Format("%s: %s\n", c.OK ? "PASS" : "FAIL", c.Msg);
    if (c.OK) ++passed;
  }
  for (const std::string& w : Warnings) out += sys::Format("WARNING: %s\n", w);
  out += "\n";
  const int total = static_cast<int>(Checks.size());
  if (OK())
    out += sys::Format("RESULT: PASS (%d/%d) \u2014 kestrune sandboxes are usable on this host.\n", passed, total);
  else
    out += sys::Format("RESULT: FAIL (%d/%d) \u2014 kestrune sandboxes are not usable on this host.\n", passed, total);
}

void Report::Render(int fd) const {
  std::string out;
  Render(out);
  sys::WriteAll(fd, out);
}

}  // namespace doctor
