/*
 * Splits VENDOR/CLASS=NAME texts and checks the characters of their parts. SplitQualified finds
 * the separators and refuses empty parts, but judges no characters; the Check functions do that
 * through wellFormed. CheckQualifiedName runs both steps and reports the first part that fails, in
 * the order vendor, class, name. ParseKind takes the same route for a spec's kind, which has no
 * name.
 */
#include "cdi/names.h"

#include <algorithm>

#include "cdi/cdi.h"
#include "sys/format.h"

namespace cdi {
namespace {

// Plain ASCII ranges, so the locale changes nothing and a negative char is harmless, as it would
// not be for isalpha.
bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool alnum(char c) { return letter(c) || (c >= '0' && c <= '9'); }

// One part: its first character as `first` says, its last a letter or
// digit, and everything between a letter, a digit or one of `extra`.
bool wellFormed(std::string_view part, bool (*first)(char), std::string_view extra) {
  // The empty test must come first: front() and back() of an empty view are undefined.
  if (part.empty() || !first(part.front()) || !alnum(part.back())) return false;
  return std::ranges::all_of(part.substr(1),
                             [&](char c) { return alnum(c) || extra.find(c) != std::string_view::npos; });
}

}  // namespace

std::optional<QualifiedName> SplitQualified(std::string_view text) {
  if (text.empty() || text.front() == '/') return std::nullopt;
  // Later "=" signs stay in the name: "a/b=c=d" gives "c=d", which CheckDeviceName then refuses.
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq + 1 == text.size()) return std::nullopt;
  std::string_view kind = text.substr(0, eq);
  // Searched for in the kind alone, so the slash of "a=b/c" does not count.
  const size_t slash = kind.find('/');
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == kind.size()) return std::nullopt;
  return QualifiedName{std::string(kind.substr(0, slash)), std::string(kind.substr(slash + 1)),
                       std::string(text.substr(eq + 1))};
}

sys::Status CheckVendor(std::string_view vendor) {
  if (wellFormed(vendor, letter, "_-.")) return {};
  return sys::Fail(sys::Format(
      "CDI vendor %q must start with a letter, end with a letter or digit and hold only letters, digits, '_', '-' "
      "and '.'",
      vendor));
}

sys::Status CheckClass(std::string_view cls) {
  if (wellFormed(cls, letter, "_-.")) return {};
  return sys::Fail(sys::Format(
      "CDI class %q must start with a letter, end with a letter or digit and hold only letters, digits, '_', '-' "
      "and '.'",
      cls));
}

// Unlike a vendor or class, a name may start with a digit, as "0" does.
sys::Status CheckDeviceName(std::string_view name) {
  if (wellFormed(name, alnum, "_-.:")) return {};
  return sys::Fail(sys::Format(
      "CDI device name %q must start and end with a letter or digit and hold only letters, digits, '_', '-', '.' "
      "and ':'",
      name));
}

sys::Result<QualifiedName> ParseKind(std::string_view kind) {
  const size_t slash = kind.find('/');
  if (slash == std::string_view::npos) return sys::Fail(sys::Format("kind %q is not VENDOR/CLASS", kind));
  // "/gpu" gets this far with an empty vendor, which CheckVendor refuses.
  QualifiedName q{std::string(kind.substr(0, slash)), std::string(kind.substr(slash + 1)), ""};
  if (auto ok = CheckVendor(q.vendor); !ok) return sys::Fail(ok.error());
  if (auto ok = CheckClass(q.cls); !ok) return sys::Fail(ok.error());
  return q;
}

bool LooksQualified(std::string_view text) { return SplitQualified(text).has_value(); }

sys::Status CheckQualifiedName(std::string_view text) {
  auto q = SplitQualified(text);
  if (!q) return sys::Fail(sys::Format("%q is not VENDOR/CLASS=NAME", text));
  if (auto ok = CheckVendor(q->vendor); !ok) return ok;
  if (auto ok = CheckClass(q->cls); !ok) return ok;
  return CheckDeviceName(q->name);
}

}  // namespace cdi
