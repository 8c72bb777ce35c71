/*
 * Prints the names the stores list, one per line, and refuses any positional argument before
 * opening them.
 */
#include <unistd.h>

#include "cli/cli.h"
#include "cli/flags.h"
#include "store/store.h"
#include "sys/fd.h"
#include "sys/format.h"

namespace cli {

int imagesCmd(const Args& args) {
  FlagSet flags;
  if (auto parsed = flags.Parse(args); !parsed) return fail(parsed.error());
  if (!flags.Args().empty()) return fail(sys::Errorf("unexpected argument %q", flags.Args()[0]));
  auto st = store::DefaultStores();
  if (!st) return fail(st.error());
  auto names = st->List();
  if (!names) return fail(names.error());
  // Without names this stays empty, so nothing is printed and the status is still 0.
  std::string out;
  for (const std::string& name : *names) out.append(name).push_back('\n');
  sys::WriteAll(STDOUT_FILENO, out);
  return 0;
}

}  // namespace cli
