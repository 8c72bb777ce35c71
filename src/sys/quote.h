#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sys {

// The %q form: the text in double quotes with backslash escapes for quotes,
// backslashes, control bytes, invalid UTF-8 and non-printable code points.
std::string Quote(std::string_view s);

// `s` as it is when Quote would only put it in quotes, else Quote(s): for a
// path or a reference in a message that shows it bare, which then cannot
// bring a control character or a second line along. A bare text never
// begins with a double quote, so the two forms cannot be mistaken.
std::string QuoteIfNeeded(std::string_view s);

// `s` with what Quote escapes for being unprintable escaped as Quote does,
// double quotes and backslashes kept: for another program's messages.
std::string EscapeUnprintable(std::string_view s);

// The first `shown` of `items` in Quote form, joined by ", ", then " and N
// more" for the rest, so that a list from an image keeps a message short.
// An item repeated is shown and counted once.
std::string QuoteList(const std::vector<std::string>& items, size_t shown = 5);

// The inverse of Quote for the forms Quote produces; nullopt for anything else.
std::optional<std::string> Unquote(std::string_view q);

}  // namespace sys
