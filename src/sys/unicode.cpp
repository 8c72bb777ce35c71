/*
 * Decodes and encodes UTF-8, and looks up printability and lower case in range tables. The tables
 * are included after the two structs because their entries are searched as those types.
 * ToLowerUTF8 ties the parts together by decoding, mapping and encoding one code point at a time.
 */
#include "sys/unicode.h"

#include <algorithm>
#include <cstdint>

namespace sys {
namespace {

struct CodeRange {
  char32_t lo, hi;
};
// Describes every stride-th code point from lo to hi, each mapped by adding delta. With lo 0x100,
// stride 2 and delta 1, 0x102 becomes 0x103, while 0x103 is off the stride and stays.
struct LowerRun {
  char32_t lo, hi;
  int stride, delta;
};

#include "sys/unicode_tables.inc"

}  // namespace

Rune DecodeRune(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<std::uint8_t>(s[i]); };
  if (s.empty()) return {InvalidRune, 0, false};
  std::uint8_t c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  size_t need;
  char32_t cp, min;
  // C0 and C1 could only begin overlong forms, so two-byte leads start at C2.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 2, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 3, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return {InvalidRune, 1, false};
  }
  // Has to come before the loop, which reads up to need - 1 without checking the size.
  if (s.size() < need) return {InvalidRune, 1, false};
  for (size_t i = 1; i < need; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {InvalidRune, 1, false};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // `min` rejects overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {InvalidRune, 1, false};
  return {cp, need, true};
}

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsPrintable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // Finds the first range that starts after cp, so only the one before it can contain cp. This
  // needs the table sorted by lo, without overlaps.
  auto it = std::upper_bound(std::begin(printableRanges), std::end(printableRanges), cp,
                             [](char32_t c, const CodeRange& r) { return c < r.lo; });
  if (it == std::begin(printableRanges)) return false;
  --it;
  return cp <= it->hi;
}

char32_t ToLower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  auto it = std::upper_bound(std::begin(lowerRuns), std::end(lowerRuns), cp,
                             [](char32_t c, const LowerRun& r) { return c < r.lo; });
  if (it == std::begin(lowerRuns)) return cp;
  --it;
  if (cp > it->hi || (cp - it->lo) % static_cast<char32_t>(it->stride) != 0) return cp;
  // Summed as signed 64-bit so that a negative delta works.
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + it->delta);
}

std::string ToLowerUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    // Tests valid, not cp, because a genuine U+FFFD in the text equals InvalidRune and would lose
    // two of its three bytes in the other branch.
    if (r.valid)
      AppendUTF8(out, ToLower(r.cp));
    else
      out.push_back(s[0]);
    s.remove_prefix(r.len);
  }
  return out;
}

}  // namespace sys
