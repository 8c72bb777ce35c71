// The parts of qualified device names, as specs and command lines write them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sys/error.h"

namespace cdi {

struct QualifiedName {
  std::string vendor;
  std::string cls;
  std::string name;
  std::string kind() const { return vendor + "/" + cls; }
  std::string text() const { return kind() + "=" + name; }
};

// VENDOR/CLASS=NAME split at its first "=" and the first "/" before it;
// nullopt for a text without that form.
std::optional<QualifiedName> SplitQualified(std::string_view text);

// Each fails with a line that names the part, quoted.
sys::Status CheckVendor(std::string_view vendor);
sys::Status CheckClass(std::string_view cls);
sys::Status CheckDeviceName(std::string_view name);

// A spec's kind, VENDOR/CLASS, split and checked.
sys::Result<QualifiedName> ParseKind(std::string_view kind);

}  // namespace cdi
