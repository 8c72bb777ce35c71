/*
 * Builds the JSON text that describes an image: an object with name, source and createdAt,
 * indented by two spaces and without a final newline. The creation time is formatted first, and
 * its failure ends the encoding before any text is built. The strings then go through one escaping
 * routine that appends to the caller's buffer. No state is kept between calls.
 */
#include "store/json.h"

#include <cstdint>

#include "sys/format.h"
#include "sys/text.h"
#include "sys/unicode.h"

namespace store {

namespace {

// Four hex digits reach only U+FFFF, and no surrogate pairs are made here; valid characters beyond
// that are copied as UTF-8 instead.
void appendUnicodeEscape(std::string& out, char32_t cp) {
  out += "\\u";
  sys::AppendHex(out, cp, 4);
}

// Pads with zeros on the left and never truncates: 7 at width 2 gives "07". A negative value would
// get its zeros before the sign, so callers pass none.
void appendDigits(std::string& out, long long value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(static_cast<size_t>(width) - digits.size(), '0');
  out += digits;
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': appendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20)
            appendUnicodeEscape(out, c);
          else
            out.push_back(static_cast<char>(c));
      }
      s.remove_prefix(1);
      continue;
    }
    // The decoded length must be at least 1 even for invalid input, since the loop advances by it.
    sys::Rune r = sys::DecodeRune(s);
    if (!r.valid) {
      appendUnicodeEscape(out, sys::InvalidRune);
    } else if (r.cp == 0x2028 || r.cp == 0x2029) {
      // Line terminators in JavaScript, though not in JSON.
      appendUnicodeEscape(out, r.cp);
    } else {
      out.append(s.substr(0, r.len));
    }
    s.remove_prefix(r.len);
  }
  out.push_back('"');
}

sys::Result<std::string> formatTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Whole seconds and their fraction, both by floor so that instants before
  // 1970 land on the right day. This works on the counts: for the earliest
  // instants a time point can hold, the start of their day is not
  // representable in nanoseconds.
  const std::int64_t nanos = time_point_cast<nanoseconds>(t).time_since_epoch().count();
  std::int64_t secs = nanos / 1000000000;
  std::int64_t frac = nanos % 1000000000;
  // Division truncates toward zero, so -1 ns gives secs 0 and frac -1; the correction makes that
  // -1 and 999999999, which prints as 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  sys_seconds whole{seconds{secs}};
  auto day = floor<days>(whole);
  year_month_day date{day};
  hh_mm_ss clock{whole - day};
  int year = static_cast<int>(date.year());
  // Keeps the year at exactly four digits with no sign.
  if (year < 0 || year > 9999)
    return sys::Fail(sys::Errorf("encoding createdAt: year %d outside of range [0,9999]", year));

  std::string out;
  appendDigits(out, year, 4);
  out.push_back('-');
  appendDigits(out, static_cast<unsigned>(date.month()), 2);
  out.push_back('-');
  appendDigits(out, static_cast<unsigned>(date.day()), 2);
  out.push_back('T');
  appendDigits(out, clock.hours().count(), 2);
  out.push_back(':');
  appendDigits(out, clock.minutes().count(), 2);
  out.push_back(':');
  appendDigits(out, clock.seconds().count(), 2);
  if (frac != 0) {
    std::string digits;
    // Padding to nine places keeps leading zeros: 1000000 ns becomes "001000000", then ".001". As
    // frac is not zero, the trimming stops at a digit.
    appendDigits(digits, frac, 9);
    while (digits.back() == '0') digits.pop_back();
    out.push_back('.');
    out += digits;
  }
  out.push_back('Z');
  return out;
}

sys::Result<std::string> encodeImageMeta(const ImageMeta& meta) {
  auto createdAt = formatTimestamp(meta.CreatedAt);
  if (!createdAt) return sys::Fail(createdAt.error());
  std::string out = "{\n  \"name\": ";
  appendJSONString(out, meta.Name);
  out += ",\n  \"source\": ";
  appendJSONString(out, meta.Source);
  out += ",\n  \"createdAt\": ";
  appendJSONString(out, *createdAt);
  out += "\n}";
  return out;
}

}  // namespace store
