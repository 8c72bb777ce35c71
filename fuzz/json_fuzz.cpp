// The image.json writer. Its strings must be valid JSON that a strict reader
// decodes back to the text, with every byte outside a valid UTF-8 sequence
// read as U+FFFD; "<", ">", "&", U+2028 and U+2029 never appear raw. The
// timestamp is RFC 3339 in UTC and reads back to the same instant, and the
// whole record keeps its fixed five-line layout.
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz_util.h"
#include "store/json.h"

namespace {

// The length of the well-formed UTF-8 sequence at the front of `s` (shortest
// form, no surrogates, at most U+10FFFF), or 0.
size_t utf8Len(std::string_view s, char32_t* cp) {
  // Bytes are widened as unsigned, because a plain char may be signed and bytes from 0x80 up would
  // then compare as negative.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (s.empty()) return 0;
  unsigned char c = b(0);
  if (c < 0x80) return *cp = c, 1;
  size_t n;
  char32_t v, min;
  // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, so they are refused here
  // together with stray continuation bytes. min is the smallest code point that needs n bytes.
  if (c >= 0xC2 && c <= 0xDF)
    n = 2, v = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF)
    n = 3, v = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4)
    n = 4, v = c & 0x07, min = 0x10000;
  else
    return 0;
  // Each continuation byte adds six bits. E2 82 AC starts with v = 2, becomes 0x82 and then
  // 0x20AC. cont checks the length too, so a sequence cut off by the end of the text gives 0.
  for (size_t i = 1; i < n; ++i) {
    if (!cont(i)) return 0;
    v = (v << 6) | (b(i) & 0x3F);
  }
  // The lead byte alone can't settle these: E0 80 80 gives 0, below min 0x800, and F4 90 80 80
  // gives 0x110000. *cp is written only when the result is not 0.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  return *cp = v, n;
}

// Encodes without checking the range, so callers must pass a code point up to U+10FFFF that is no
// surrogate. U+FFFD comes out as EF BF BD.
void appendUTF8(std::string& out, char32_t cp) {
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

// What a reader gets for `s`: each valid sequence as it is, each other byte
// as U+FFFD.
std::string replaced(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    char32_t cp;
    size_t n = utf8Len(s, &cp);
    // Only one byte is skipped after a failure, so a truncated E2 82 gives two U+FFFD, one for
    // each byte, and a valid sequence right after a bad byte is still found.
    if (n == 0) {
      appendUTF8(out, 0xFFFD);
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the first four characters and ignores what follows; the caller advances its own index by
// 4.
std::optional<char32_t> hex4(std::string_view s) {
  if (s.size() < 4) return std::nullopt;
  char32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hex(s[static_cast<size_t>(i)]);
    if (h < 0) return std::nullopt;
    v = (v << 4) | static_cast<char32_t>(h);
  }
  return v;
}

// A strict reader of one JSON string (RFC 8259) at the front of `s`: the
// decoded text and the bytes consumed, or nullopt for anything malformed.
struct Decoded {
  std::string text;
  // Counts both quotes, so an empty string "" uses 2 bytes.
  size_t used;
};
std::optional<Decoded> decodeString(std::string_view s) {
  if (s.empty() || s[0] != '"') return std::nullopt;
  std::string out;
  size_t i = 1;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return Decoded{out, i + 1};
    // Control characters must be escaped inside a JSON string; a raw one makes it malformed.
    if (c < 0x20) return std::nullopt;
    if (c != '\\') {
      char32_t cp;
      size_t n = utf8Len(s.substr(i), &cp);
      // Invalid UTF-8 is refused rather than replaced, so a writer that copies a bad byte through
      // fails the check in jsonString.
      if (n == 0) return std::nullopt;
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // A backslash as the last byte has nothing to escape. Past this test i is at most s.size(),
    // which keeps the substr calls below from throwing.
    if (++i == s.size()) return std::nullopt;
    char e = s[i++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto v = hex4(s.substr(i));
        if (!v) return std::nullopt;
        i += 4;
        // A high surrogate counts only with a low one escaped directly after it. D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Half a pair on either side is refused, so
        // appendUTF8 never gets a surrogate.
        if (*v >= 0xD800 && *v <= 0xDBFF) {
          if (s.substr(i, 2) != "\\u") return std::nullopt;
          auto lo = hex4(s.substr(i + 2));
          if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return std::nullopt;
          i += 6;
          *v = 0x10000 + ((*v - 0xD800) << 10) + (*lo - 0xDC00);
        } else if (*v >= 0xDC00 && *v <= 0xDFFF) {
          return std::nullopt;
        }
        appendUTF8(out, *v);
        break;
      }
      default: return std::nullopt;
    }
  }
  // The input ended before a closing quote.
  return std::nullopt;
}

void jsonString(std::string_view in) {
  std::string out = "x";  // appends, never replaces
  store::appendJSONString(out, in);
  fuzz::check(out[0] == 'x', "appendJSONString replaced what was there");
  std::string_view js = std::string_view(out).substr(1);
  auto d = decodeString(js);
  fuzz::check(d.has_value(), "not a valid JSON string", js);
  fuzz::check(d->used == js.size(), "bytes after the string", js);
  fuzz::check(d->text == replaced(in), "does not decode to the text", js);
  for (char c : js) fuzz::check(c != '<' && c != '>' && c != '&', "a raw <, > or &", js);
  fuzz::check(js.find("\u2028") == std::string_view::npos && js.find("\u2029") == std::string_view::npos,
              "a raw U+2028 or U+2029", js);
}

bool digits(std::string_view s, size_t from, size_t n) {
  if (s.size() < from + n) return false;
  for (size_t i = from; i < from + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Needs digits() to have passed on the same range, since it checks neither length nor characters.
int num(std::string_view s, size_t from, size_t n) {
  int v = 0;
  for (size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

void timestamp(std::int64_t ns) {
  using namespace std::chrono;
  system_clock::time_point t{duration_cast<system_clock::duration>(nanoseconds(ns))};
  auto text = store::formatTimestamp(t);
  int year = static_cast<int>(year_month_day{floor<days>(t)}.year());
  if (!text) {
    // The span of 64-bit nanoseconds around 1970 runs from 1677 to 2262, so a refusal for any
    // input fails here.
    fuzz::check(year < 0 || year > 9999, "a year RFC 3339 can write was refused");
    return;
  }
  const std::string& s = *text;
  // Each digits() call also proves the length, so the separator after it can be read: index
  // s.size() of a std::string is a valid NUL.
  fuzz::check(digits(s, 0, 4) && s[4] == '-' && digits(s, 5, 2) && s[7] == '-' && digits(s, 8, 2) && s[10] == 'T' &&
                  digits(s, 11, 2) && s[13] == ':' && digits(s, 14, 2) && s[16] == ':' && digits(s, 17, 2),
              "not RFC 3339", s);
  fuzz::check(s.back() == 'Z', "not UTC", s);
  long long frac = 0;
  // Without a fraction the text is 19 characters and Z. Otherwise a dot and one to nine digits
  // come before the Z, which makes 22 to 30.
  if (s.size() != 20) {
    fuzz::check(s[19] == '.' && s.size() >= 22 && s.size() <= 30 && digits(s, 20, s.size() - 21), "bad fraction", s);
    fuzz::check(s[s.size() - 2] != '0', "a trailing zero in the fraction", s);
    std::string f = s.substr(20, s.size() - 21);
    // Pads to nanoseconds: .5 becomes 500000000.
    f.append(9 - f.size(), '0');
    frac = std::stoll(f);
  }
  sys_days day = year_month_day{std::chrono::year{num(s, 0, 4)}, month{static_cast<unsigned>(num(s, 5, 2))},
                                std::chrono::day{static_cast<unsigned>(num(s, 8, 2))}};
  // Compared as whole seconds and a fraction: near the ends of the range the
  // instant's day does not fit in nanoseconds.
  sys_seconds back = day + hours{num(s, 11, 2)} + minutes{num(s, 14, 2)} + seconds{num(s, 17, 2)};
  std::int64_t wantFrac = ns % 1000000000, wantSecs = ns / 1000000000;
  // Division truncates towards zero, but the text counts the fraction forward from the second
  // before. For ns = -1 this turns 0 seconds and -1 into -1 seconds and 999999999.
  if (wantFrac < 0) wantFrac += 1000000000, --wantSecs;
  fuzz::check(back.time_since_epoch().count() == wantSecs && frac == wantFrac, "does not read back to the same instant",
              s);
}

void record(const std::string& name, const std::string& source, std::int64_t ns) {
  using namespace std::chrono;
  store::ImageMeta meta{name, source, system_clock::time_point{duration_cast<system_clock::duration>(nanoseconds(ns))}};
  auto enc = store::encodeImageMeta(meta);
  if (!enc) return;  // the year; timestamp() covers when that may happen
  std::string_view s = *enc;
  // Each call consumes one member from the front of s, so the calls below must keep the order of
  // the record. On a mismatch it returns nullopt, and the layout check then aborts.
  auto member = [&](std::string_view key, std::string_view end) -> std::optional<std::string> {
    std::string head = "  \"" + std::string(key) + "\": ";
    if (!s.starts_with(head)) return std::nullopt;
    s.remove_prefix(head.size());
    auto d = decodeString(s);
    if (!d) return std::nullopt;
    s.remove_prefix(d->used);
    if (!s.starts_with(end)) return std::nullopt;
    s.remove_prefix(end.size());
    return d->text;
  };
  fuzz::check(s.starts_with("{\n"), "the record does not open with {", *enc);
  s.remove_prefix(2);
  auto n = member("name", ",\n");
  auto src = member("source", ",\n");
  auto at = member("createdAt", "\n}");
  // s must be used up, so even a newline after the closing brace fails. This check comes before
  // the next two because they dereference the results.
  fuzz::check(n && src && at && s.empty(), "the record's layout is broken", *enc);
  fuzz::check(*n == replaced(name) && *src == replaced(source), "the record holds other texts", *enc);
  fuzz::check(*at == *store::formatTimestamp(meta.CreatedAt), "the record holds another time", *enc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::bytes(data, size);
  jsonString(in);
  std::int64_t ns = 0;
  // Inputs shorter than eight bytes leave the other bytes of ns zero. The same bytes also serve as
  // text.
  std::memcpy(&ns, data, std::min(size, sizeof ns));
  timestamp(ns);
  // Whole milliseconds and whole seconds, whose fractions end in zeros or vanish.
  timestamp(ns - ns % 1000000);
  // The remainder has the sign of ns, so the subtraction moves towards zero and can't overflow:
  // -1500000000 becomes -1000000000.
  timestamp(ns - ns % 1000000000);
  // Name and source are the pieces before the first and second NUL; anything later is dropped.
  // Without a NUL the whole input is the name, and resize supplies an empty source.
  std::vector<std::string> parts = fuzz::splitNul(in, 2);
  parts.resize(2);
  record(parts[0], parts[1], ns);
  return 0;
}
