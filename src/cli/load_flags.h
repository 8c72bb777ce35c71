// The load command's flags, each told once: the parser and the fuzz model
// are built from this table, and the release check finds each name in the
// man page and the completions.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace cli {

// Where a load flag's value goes.
enum class LoadFlagKind {
  Input,      // -i ARCHIVE|REF, the text of the input
  Name,       // --name NAME, the image's name
  IfMissing,  // boolean --if-missing, keep an image of the name
  Replace,    // boolean --replace, load in place of an image of the name
  TlsVerify,  // boolean --tls-verify, false: skopeo may copy from a registry without TLS
};

struct LoadFlag {
  std::array<std::string_view, 2> names;  // one or two names for the same flag
  LoadFlagKind kind;
};

std::span<const LoadFlag> loadFlags();

}  // namespace cli
