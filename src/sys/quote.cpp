#include "sys/quote.h"

#include <unordered_set>

#include "sys/text.h"
#include "sys/unicode.h"

namespace sys {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends `s` to `out` with the escapes of the %q form; `quotes` also
// escapes double quotes and backslashes, which free text keeps.
void appendEscaped(std::string& out, std::string_view s, bool quotes) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!r.valid) {
      // Writes one byte and skips r.len, so a failed decode has to report a length of 1 or bytes
      // would be lost: ed a0 80 comes out as three \x escapes.
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(r.len);
      continue;
    }
    const char32_t cp = r.cp;
    switch (cp) {
      case '"': out.append(quotes ? "\\\"" : "\""); break;
      case '\\': out.append(quotes ? "\\\\" : "\\"); break;
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (IsPrintable(cp)) {
          out.append(s.substr(0, r.len));
        } else if (cp < 0x20 || cp == 0x7F) {
          out.append("\\x");
          AppendHex(out, cp, 2);
        } else if (cp < 0x10000) {
          out.append("\\u");
          AppendHex(out, cp, 4);
        } else {
          out.append("\\U");
          AppendHex(out, cp, 8);
        }
    }
    s.remove_prefix(r.len);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  appendEscaped(out, s, true);
  out.push_back('"');
  return out;
}

std::string QuoteIfNeeded(std::string_view s) {
  std::string q = Quote(s);
  // Each escape is longer than what it replaces, so exactly two more bytes means nothing was
  // escaped: a"b has 3 bytes and its quoted form 6, not 5.
  if (q.size() == s.size() + 2) return std::string(s);
  return q;
}

std::string EscapeUnprintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, false);
  return out;
}

std::string QuoteList(const std::vector<std::string>& items, size_t shown) {
  std::string out;
  std::unordered_set<std::string_view> seen;
  size_t n = 0;
  for (const std::string& item : items) {
    if (!seen.insert(item).second) continue;
    // Counting goes on past the limit for the "more" figure: a, b, a, b, c with a limit of 2
    // leaves n at 3, hence "and 1 more".
    if (n++ >= shown) continue;
    if (n > 1) out.append(", ");
    out.append(Quote(item));
  }
  if (n > shown) out.append(" and ").append(std::to_string(n - shown)).append(" more");
  return out;
}

std::optional<std::string> Unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A backslash at the end escaped the closing quote, so the text was never closed.
    if (++i == q.size()) return std::nullopt;
    int digits = 0;
    switch (q[i]) {
      case '"': out.push_back('"'); continue;
      case '\\': out.push_back('\\'); continue;
      case 'a': out.push_back('\a'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'v': out.push_back('\v'); continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    if (q.size() - i - 1 < static_cast<size_t>(digits)) return std::nullopt;
    char32_t v = 0;
    for (int d = 0; d < digits; ++d) {
      int h = hexValue(q[i + 1 + d]);
      if (h < 0) return std::nullopt;
      // Eight digits fill the 32 bits exactly, so the shift loses nothing before the range check.
      v = (v << 4) | static_cast<char32_t>(h);
    }
    i += digits;
    if (digits == 2)
      out.push_back(static_cast<char>(v));
    else if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
      return std::nullopt;
    else
      AppendUTF8(out, v);
  }
  return out;
}

}  // namespace sys
