// Text helpers with the system's definition of white space: tab, line feed,
// vertical tab, form feed, carriage return, space, U+0085 and U+00A0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sys {

std::string_view TrimSpace(std::string_view s);
// Fields separated by runs of white space; none for blank text.
std::vector<std::string_view> Fields(std::string_view s);
// Every piece between separators, empty ones included: Split("a::b", ':')
// gives "a", "", "b"; Split("", ':') gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep);
// An optional sign, then one or more ASCII digits, within the 64-bit range.
std::optional<std::int64_t> ParseInt64(std::string_view s);
std::string ToLowerASCII(std::string_view s);
// `s` with its first letter lower-cased when it is an ASCII capital: the
// C library's messages as this system shows them ("No such file" becomes
// "no such file").
std::string LowerFirst(std::string s);
// Appends the low `digits` hexadecimal digits of `v` in lower case, zero-padded.
void AppendHex(std::string& out, std::uint64_t v, int digits);

}  // namespace sys
