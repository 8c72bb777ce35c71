// The save command's flags, declared as load_flags.h declares load's.
#pragma once

#include <span>
#include <string>
#include <variant>

#include "cli/flags.h"

namespace cli {

struct SaveFlagValues {
  std::string output;  // -o FILE, "-" for standard output
  bool operator==(const SaveFlagValues&) const = default;
};

using SaveFlag = Flag<std::variant<Text<SaveFlagValues>>>;

std::span<const SaveFlag> saveFlags();

}  // namespace cli
