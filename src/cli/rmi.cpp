// kestrune rmi NAME...
#include <unistd.h>

#include "cli/cli.h"
#include "cli/flags.h"
#include "store/store.h"
#include "sys/fd.h"
#include "sys/format.h"

namespace cli {

// Removes the images in the order given. A name that fails gets its error
// line and the others are still removed; the status says whether any failed.
int rmiCmd(const Args& args) {
  FlagSet flags;
  if (auto parsed = flags.Parse(args); !parsed) return fail(parsed.error());
  if (flags.Args().empty()) return fail(sys::Error("rmi needs at least one image name"));
  auto st = store::DefaultStores();
  if (!st) return fail(st.error());
  int status = 0;
  for (const std::string& name : flags.Args()) {
    if (auto removed = st->Remove(name); !removed) {
      status = fail(removed.error());
      continue;
    }
    sys::WriteAll(STDOUT_FILENO, sys::Format("Removed image: %s\n", name));
  }
  return status;
}

}  // namespace cli
