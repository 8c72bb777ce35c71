// The load command's flags, each declared once (flags.h): the parser, the
// shell completions and the fuzz model are made from this table, and the
// release check finds each name in the man page.
#pragma once

#include <span>
#include <string>
#include <variant>

#include "cli/flags.h"

namespace cli {

struct LoadFlagValues {
  std::string input;       // -i ARCHIVE|REF
  std::string name;        // --name NAME; none: derived from the input
  bool ifMissing = false;  // keep an image of the name
  bool replace = false;    // load in place of an image of the name
  bool verifyTls = true;   // false: skopeo may copy from a registry without TLS
  bool operator==(const LoadFlagValues&) const = default;
};

using LoadFlag = Flag<std::variant<Text<LoadFlagValues>, Bool<LoadFlagValues>>>;

std::span<const LoadFlag> loadFlags();

}  // namespace cli
