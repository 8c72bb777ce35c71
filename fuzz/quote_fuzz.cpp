// The %q form: printable, in double quotes, and Unquote gives back every
// byte of the text, also invalid UTF-8 and control bytes.
#include <string>

#include "fuzz_util.h"
#include "sys/quote.h"
#include "sys/unicode.h"

namespace {

// Valid UTF-8 throughout, with nothing that is not printable: no control
// byte and no code point that would need an escape.
bool printable(std::string_view s) {
  while (!s.empty()) {
    sys::Rune r = sys::DecodeRune(s);
    if (!r.valid || !sys::IsPrintable(r.cp)) return false;
    s.remove_prefix(r.len);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::bytes(data, size);
  std::string q = sys::Quote(in);
  fuzz::check(q.size() >= 2 && q.front() == '"' && q.back() == '"', "not in double quotes", q);
  fuzz::check(printable(q), "the quoted form is not printable", q);
  for (char c : q) fuzz::check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "a control byte", q);
  auto back = sys::Unquote(q);
  fuzz::check(back.has_value(), "Unquote refuses what Quote made", q);
  fuzz::check(*back == in, "Unquote does not give back the text", q);
  // Anything else Unquote accepts must quote back to something it reads the same way.
  if (auto u = sys::Unquote(in)) fuzz::check(sys::Unquote(sys::Quote(*u)) == *u, "unstable round trip");
  return 0;
}
