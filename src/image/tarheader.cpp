#include "image/tarheader.h"

#include <cstring>

#include "sys/unicode.h"

namespace image {
namespace {

constexpr size_t nameField = 100;
// What fits in an octal field of 12 bytes: 11 digits.
constexpr std::uint64_t octalLimit = std::uint64_t{1} << 33;

// A number in a header field of `width` bytes: octal digits and a NUL, or
// when octal cannot hold it, base-256 (the top bit of the first byte set,
// the number big-endian in the rest).
void number(char* field, size_t width, std::uint64_t value) {
  if (value < (std::uint64_t{1} << (3 * (width - 1)))) {
    for (size_t i = width - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
    field[width - 1] = '\0';
    return;
  }
  std::memset(field, 0, width);
  for (size_t i = width; i-- > 1; value >>= 8) field[i] = static_cast<char>(value & 0xff);
  field[0] = static_cast<char>(0x80);
}

// One pax record: "LENGTH KEY=VALUE\n", LENGTH counting the whole record.
void record(std::string& out, std::string_view key, std::string_view value) {
  const size_t rest = 1 + key.size() + 1 + value.size() + 1;
  size_t length = rest + 1;
  while (std::to_string(length).size() + rest != length) length = std::to_string(length).size() + rest;
  out.append(std::to_string(length)).append(" ").append(key).append("=").append(value).append("\n");
}

// A time as pax writes it: seconds, and the nanoseconds after a point. A
// time before 1970 is written to the second: libarchive, which reads our
// layers, takes the fraction of a negative time the wrong way round.
std::string paxTime(const timespec& t) {
  std::string text = std::to_string(t.tv_sec);
  if (t.tv_sec >= 0 && t.tv_nsec > 0) {
    std::string digits = std::to_string(t.tv_nsec);
    text.append(".").append(9 - digits.size(), '0').append(digits);
    while (text.back() == '0') text.pop_back();
  }
  return text;
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const sys::Rune r = sys::DecodeRune(s.substr(i));
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

}  // namespace

std::string ustarHeader(std::string_view name, TarType type, mode_t mode, std::uint64_t size, std::int64_t mtime,
                        std::string_view link) {
  std::string h(tarBlock, '\0');
  name.substr(0, nameField).copy(h.data(), nameField);
  link.substr(0, nameField).copy(&h[157], nameField);
  number(&h[100], 8, mode & 07777);
  number(&h[108], 8, 0);  // uid
  number(&h[116], 8, 0);  // gid
  number(&h[124], 12, size);
  number(&h[136], 12,
         mtime > 0 && static_cast<std::uint64_t>(mtime) < octalLimit ? static_cast<std::uint64_t>(mtime) : 0);
  h[156] = static_cast<char>(type);
  std::memcpy(&h[257],
              "ustar\0"
              "00",
              8);
  // The checksum counts its own field as blanks.
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  number(&h[148], 7, sum);
  h[155] = ' ';
  return h;
}

std::string memberHeader(const TarMember& m) {
  std::string records;
  if (m.name.size() > nameField) record(records, "path", m.name);
  if (m.link.size() > nameField) record(records, "linkpath", m.link);
  if ((m.mtime.tv_nsec != 0 && m.mtime.tv_sec >= 0) || m.mtime.tv_sec < 0 ||
      static_cast<std::uint64_t>(m.mtime.tv_sec) >= octalLimit)
    record(records, "mtime", paxTime(m.mtime));
  if (m.size >= octalLimit) record(records, "size", std::to_string(m.size));
  std::string out;
  if (!records.empty()) {
    // Names are bytes: pax wants UTF-8 unless it is told otherwise.
    if (!validUTF8(m.name) || !validUTF8(m.link)) {
      std::string binary;
      record(binary, "hdrcharset", "BINARY");
      records.insert(0, binary);
    }
    out = ustarHeader("././@PaxHeader", TarType('x'), 0644, records.size(), 0);
    out.append(records).append(tarPadding(records.size()));
  }
  out.append(ustarHeader(m.name, m.type, m.mode, m.size, m.mtime.tv_sec, m.link));
  return out;
}

std::string_view tarPadding(std::uint64_t size) {
  static const char zeros[tarBlock] = {};
  return std::string_view(zeros, size % tarBlock == 0 ? 0 : tarBlock - size % tarBlock);
}

}  // namespace image
