#include "cli/cli.h"

namespace cli {

// Not built yet.
int doctorCmd(const Args&) { return fail(sys::Error("doctor: not implemented yet")); }

}  // namespace cli
