// The CDI devices a run may ask for by name (--device VENDOR/CLASS=NAME).
#include "cdi/cdi.h"
#include "doctor/checks.h"
#include "sys/quote.h"

namespace doctor {

void cdiChecks(Report& report, const std::vector<std::string>& dirs) {
  const cdi::Listing found = cdi::List(dirs);
  std::string where;
  for (const std::string& d : dirs) where += (where.empty() ? "" : ", ") + sys::QuoteIfNeeded(d);
  if (!found.Devices.empty()) {
    std::string names;
    for (const std::string& n : found.Devices) names += (names.empty() ? "" : ", ") + n;
    report.pass("CDI devices in %s: %s", where, names);
  }
  for (const std::string& problem : found.Problems) report.warn("%s", problem);
}

}  // namespace doctor
