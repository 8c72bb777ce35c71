/*
 * Fills a single report by passing it by reference through the groups of checks.
 */
#include "doctor/doctor.h"

#include "doctor/checks.h"
#include "doctor/disk.h"

namespace doctor {

Report Run(const std::string& target, uid_t selfUID, const Host& host) {
  Report report;
  // Entries are appended, so the order of these calls is their order in the report.
  sandboxChecks(report, selfUID, host);
  toolChecks(report, host.path, host.tools);
  storeChecks(report, host.store);
  diskChecks(report, target, host);
  cdiChecks(report, host.cdiSpecDirs);
  return report;
}

}  // namespace doctor
