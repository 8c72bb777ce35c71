// The rule for image names, and the names the store keeps for itself,
// which the rule refuses.
#pragma once

#include <algorithm>
#include <string_view>

namespace store {

// The image-name pattern ^[a-z0-9][a-z0-9._-]*$, as a table built at compile
// time: nothing to construct when the process starts.
class NamePattern {
 public:
  constexpr NamePattern() {
    for (char c = 'a'; c <= 'z'; ++c)
      first_[static_cast<unsigned char>(c)] = rest_[static_cast<unsigned char>(c)] = true;
    for (char c = '0'; c <= '9'; ++c)
      first_[static_cast<unsigned char>(c)] = rest_[static_cast<unsigned char>(c)] = true;
    for (char c : {'.', '_', '-'}) rest_[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool Match(std::string_view s) const {
    if (s.empty() || !first_[static_cast<unsigned char>(s[0])]) return false;
    return std::ranges::all_of(s.substr(1), [this](char c) { return rest_[static_cast<unsigned char>(c)]; });
  }

 private:
  bool first_[256] = {};
  bool rest_[256] = {};
};

inline constexpr NamePattern nameRe;

// Names the store keeps for itself: the staging directory of an import of
// NAME is NAME.tmp. Such names are never images.
inline constexpr std::string_view stagingSuffix = ".tmp";

// How a name fares under the naming rule, in the order the rule is told.
enum class NameCheck { Valid, BadCharacters, Reserved };
constexpr NameCheck checkName(std::string_view name) {
  if (!nameRe.Match(name)) return NameCheck::BadCharacters;
  if (name.ends_with(stagingSuffix)) return NameCheck::Reserved;
  return NameCheck::Valid;
}
// True for exactly the names an image can have.
constexpr bool validName(std::string_view name) { return checkName(name) == NameCheck::Valid; }

}  // namespace store
