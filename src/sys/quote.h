#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sys {

// The %q form: the text in double quotes with backslash escapes for quotes,
// backslashes, control bytes, invalid UTF-8 and non-printable code points.
std::string Quote(std::string_view s);

// The inverse of Quote for the forms Quote produces; nullopt for anything else.
std::optional<std::string> Unquote(std::string_view q);

}  // namespace sys
