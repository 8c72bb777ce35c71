#include "doctor/doctor.h"

#include "doctor/checks.h"
#include "doctor/disk.h"

namespace doctor {

Report Run(const std::string& target, uid_t selfUID, const Runner& run) {
  Report report;
  sandboxChecks(report, selfUID, run);
  toolChecks(report);
  diskChecks(report, target, run);
  return report;
}

}  // namespace doctor
