// Prints the names of the flag tables, one "COMMAND accepted|refused NAME"
// line each, for the release checks that look for every name in the man
// page and the completions.
#include <cstdio>
#include <string_view>

#include "cli/load_flags.h"
#include "cli/run_flags.h"

namespace {

void print(std::string_view command, std::string_view kind, std::string_view name) {
  if (!name.empty())
    std::printf("%.*s %.*s %.*s\n", static_cast<int>(command.size()), command.data(), static_cast<int>(kind.size()),
                kind.data(), static_cast<int>(name.size()), name.data());
}

}  // namespace

int main() {
  for (const cli::RunFlag& f : cli::runFlags())
    for (std::string_view name : f.names)
      print("run", f.kind == cli::RunFlagKind::Refused ? "refused" : "accepted", name);
  for (const cli::LoadFlag& f : cli::loadFlags())
    for (std::string_view name : f.names) print("load", "accepted", name);
  return 0;
}
