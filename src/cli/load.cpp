#include "cli/cli.h"

namespace cli {

// Not built yet.
int loadCmd(const Args&) { return fail(sys::Error("load: not implemented yet")); }

}  // namespace cli
