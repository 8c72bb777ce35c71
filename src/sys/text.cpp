/*
 * Trims, splits, parses and formats text byte by byte, independent of the locale. TrimSpace and
 * Fields share the helpers that measure a white-space character at one end of a view, while Split
 * looks only for its separator. The views they return point into the caller's text, which must
 * outlive them.
 */
#include "sys/text.h"

#include <limits>

namespace sys {
namespace {

bool asciiSpace(char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }

// U+0085 and U+00A0, encoded as C2 85 and C2 A0.
bool wideSpace(char lead, char trail) { return lead == '\xC2' && (trail == '\x85' || trail == '\xA0'); }

// Length of the white-space character at the front of s, 0 if none.
size_t spaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(s[0])) return 1;
  return s.size() >= 2 && wideSpace(s[0], s[1]) ? 2 : 0;
}

// A final A0 or 85 counts only after C2, so a character such as C3 A0 keeps its last byte.
size_t spaceAtBack(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(s.back())) return 1;
  return s.size() >= 2 && wideSpace(s[s.size() - 2], s.back()) ? 2 : 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = spaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = spaceAtBack(s)) s.remove_suffix(n);
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    if (size_t n = spaceAtFront(s.substr(i))) {
      i += n;
      continue;
    }
    // The check above found no white space here, so the field holds at least one byte. Stepping by
    // bytes can't split valid UTF-8, as C2 is never a continuation byte.
    size_t start = i;
    while (i < s.size() && spaceAtFront(s.substr(i)) == 0) ++i;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    // After a final separator, start equals s.size(): the next find fails and substr yields the
    // empty last piece.
    start = pos + 1;
  }
}

std::optional<std::int64_t> ParseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum fits.
  std::int64_t v = 0;
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Division rounds toward zero, which makes this bound exact. With v at -922337203685477580,
    // the digit 8 passes and reaches the minimum, while 9 gives a bound of -922337203685477579 and
    // is refused.
    if (v < (lowest + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 is accepted only with a
    // minus sign.
    if (v == lowest) return std::nullopt;
    v = -v;
  }
  return v;
}

namespace {
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = lowerASCII(s[0]);
  return s;
}

void AppendHex(std::string& out, std::uint64_t v, int digits) {
  static constexpr char hexDigits[] = "0123456789abcdef";
  // Goes from the highest digit down: 0x1f with 4 digits shifts by 12, 8, 4 and 0 and appends
  // 001f. More than 16 digits would shift by 64 or more, which is undefined.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hexDigits[(v >> shift) & 0xF]);
}

}  // namespace sys
