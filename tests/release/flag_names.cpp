// Prints the names of the flag tables, one "COMMAND accepted|refused NAME"
// line each, for the release checks that look for every name in the man
// page and the completions.
#include <cstdio>
#include <span>
#include <string_view>

#include "cli/flags.h"
#include "cli/load_flags.h"
#include "cli/run_flags.h"
#include "cli/save_flags.h"

namespace {

template <class Type>
void print(std::string_view command, std::span<const cli::Flag<Type>> flags) {
  for (const cli::Flag<Type>& f : flags)
    for (std::string_view spelled : f.names) {
      if (spelled.empty()) continue;
      const std::string_view kind = cli::isRefused(f) ? "refused" : "accepted", name = cli::bareName(spelled);
      std::printf("%.*s %.*s %.*s\n", static_cast<int>(command.size()), command.data(), static_cast<int>(kind.size()),
                  kind.data(), static_cast<int>(name.size()), name.data());
    }
}

}  // namespace

int main() {
  print("run", cli::runFlags());
  print("load", cli::loadFlags());
  print("save", cli::saveFlags());
  return 0;
}
