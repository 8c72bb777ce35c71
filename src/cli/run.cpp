#include "cli/cli.h"

namespace cli {

// Not built yet.
int runCmd(const Args&) { return fail(sys::Error("run: not implemented yet")); }

}  // namespace cli
