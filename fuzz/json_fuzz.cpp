// The image.json writer. Its strings must be valid JSON that a strict reader
// decodes back to the text, with every byte outside a well-formed UTF-8
// sequence read as U+FFFD; "<", ">", "&", U+2028 and U+2029 never appear raw.
// The timestamp is RFC 3339 in UTC and reads back to the same instant, and
// the whole record keeps its fixed five-line layout. Beneath the writer, the
// UTF-8 decoder it uses agrees at every byte with RFC 3629's table.
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz_util.h"
#include "store/json.h"
#include "sys/unicode.h"

namespace {

// UTF-8 as RFC 3629 (section 4) defines its well-formed sequences, written
// down as byte ranges rather than decoded: a first byte in [lo, hi], a second
// one in [lo2, hi2] and `tail` further bytes in 80..BF. Overlong forms (C0,
// C1, E0 80..9F, F0 80..8F), the surrogates (ED A0..BF) and everything past
// U+10FFFF (F4 90..BF, F5..FF) fall outside every row. This is the oracle of
// store's writer and sys's decoder, so it shares no code and no method with
// them.
struct Row {
  unsigned char lo, hi, lo2, hi2;
  int tail;
};
constexpr Row wellFormedRows[] = {
    {0xC2, 0xDF, 0x80, 0xBF, 0},  // U+0080..U+07FF
    {0xE0, 0xE0, 0xA0, 0xBF, 1},  // U+0800..U+0FFF
    {0xE1, 0xEC, 0x80, 0xBF, 1},  // U+1000..U+CFFF
    {0xED, 0xED, 0x80, 0x9F, 1},  // U+D000..U+D7FF
    {0xEE, 0xEF, 0x80, 0xBF, 1},  // U+E000..U+FFFF
    {0xF0, 0xF0, 0x90, 0xBF, 2},  // U+10000..U+3FFFF
    {0xF1, 0xF3, 0x80, 0xBF, 2},  // U+40000..U+FFFFF
    {0xF4, 0xF4, 0x80, 0x8F, 2},  // U+100000..U+10FFFF
};

// The length of the well-formed sequence at the front of `s`, or 0.
size_t wellFormed(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto in = [](unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; };
  if (s.empty()) return 0;
  if (byte(0) <= 0x7F) return 1;
  for (const Row& r : wellFormedRows) {
    if (!in(byte(0), r.lo, r.hi)) continue;
    const size_t len = 2 + static_cast<size_t>(r.tail);
    if (s.size() < len || !in(byte(1), r.lo2, r.hi2)) return 0;
    for (size_t i = 2; i < len; ++i)
      if (!in(byte(i), 0x80, 0xBF)) return 0;
    return len;
  }
  return 0;
}

// The UTF-8 of a scalar value, from the RFC's table (section 3): the value's
// bits spread from the last byte backwards, six to each continuation byte,
// the rest into the first byte after its length marker.
std::string encoded(char32_t cp) {
  struct Form {
    char32_t last;
    unsigned char marker;
    size_t len;
  };
  constexpr Form forms[] = {{0x7F, 0x00, 1}, {0x7FF, 0xC0, 2}, {0xFFFF, 0xE0, 3}, {0x10FFFF, 0xF0, 4}};
  for (const Form& f : forms) {
    if (cp > f.last) continue;
    std::string out(f.len, '\0');
    for (size_t i = f.len - 1; i > 0; --i, cp >>= 6) out[i] = static_cast<char>(0x80 | (cp & 0x3F));
    out[0] = static_cast<char>(f.marker | cp);
    return out;
  }
  return "";
}

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// What a reader gets for `s`: each well-formed sequence as it is, each
// other byte as U+FFFD.
std::string replaced(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    size_t n = wellFormed(s);
    if (n == 0) {
      out += replacementCharacter;
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

// sys's decoder at every byte of `s`: a well-formed sequence gives its
// length and the scalar value whose UTF-8 it is, any other byte U+FFFD and
// a length of 1.
void runes(std::string_view s) {
  for (; !s.empty(); s.remove_prefix(1)) {
    const sys::Rune r = sys::DecodeRune(s);
    const size_t n = wellFormed(s);
    fuzz::check(r.valid == (n != 0), "DecodeRune tells well-formed UTF-8 otherwise", s.substr(0, 4));
    if (n == 0) {
      fuzz::check(r.len == 1 && r.cp == sys::InvalidRune, "an ill-formed byte is not U+FFFD of length 1",
                  s.substr(0, 4));
      continue;
    }
    fuzz::check(r.len == n && encoded(r.cp) == s.substr(0, n), "DecodeRune decodes to another value", s.substr(0, n));
  }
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
    if (c < 0x20) return std::nullopt;
    if (c != '\\') {
      size_t n = wellFormed(s.substr(i));
      if (n == 0) return std::nullopt;
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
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
        if (*v >= 0xD800 && *v <= 0xDBFF) {
          if (s.substr(i, 2) != "\\u") return std::nullopt;
          auto lo = hex4(s.substr(i + 2));
          if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return std::nullopt;
          i += 6;
          *v = 0x10000 + ((*v - 0xD800) << 10) + (*lo - 0xDC00);
        } else if (*v >= 0xDC00 && *v <= 0xDFFF) {
          return std::nullopt;
        }
        out += encoded(*v);
        break;
      }
      default: return std::nullopt;
    }
  }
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
  runes(in);
  std::int64_t ns = 0;
  std::memcpy(&ns, data, std::min(size, sizeof ns));
  timestamp(ns);
  // Whole milliseconds and whole seconds, whose fractions end in zeros or vanish.
  timestamp(ns - ns % 1000000);
  timestamp(ns - ns % 1000000000);
  std::vector<std::string> parts = fuzz::splitNul(in, 2);
  parts.resize(2);
  record(parts[0], parts[1], ns);
  return 0;
}
