// The few Unicode facts the system needs: UTF-8 decoding, which code points
// print as themselves, and the simple lower-case mapping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sys {

inline constexpr char32_t InvalidRune = 0xFFFD;

// Decodes one UTF-8 sequence at the front of `s`. Returns the code point and
// its length; an invalid byte gives InvalidRune with length 1.
struct Rune {
  char32_t cp;
  size_t len;
  bool valid;
};
Rune DecodeRune(std::string_view s);
void AppendUTF8(std::string& out, char32_t cp);

bool IsPrintable(char32_t cp);
char32_t ToLower(char32_t cp);

// Every letter lower-cased by its Unicode mapping; invalid bytes are kept.
std::string ToLowerUTF8(std::string_view s);

}  // namespace sys
