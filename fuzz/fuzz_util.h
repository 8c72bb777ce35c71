// Small helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// A broken property is a crash as far as libFuzzer is concerned: it then
// saves the input that broke it.
inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "property violated: %s\n", what);
  if (!detail.empty()) std::fprintf(stderr, "  detail: %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every NUL byte, which no argument or path can hold.
inline std::vector<std::string> splitNul(std::string_view in, std::size_t max = 64) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (parts.size() < max) {
    std::size_t nul = in.find('\0', start);
    if (nul == std::string_view::npos) {
      parts.emplace_back(in.substr(start));
      break;
    }
    parts.emplace_back(in.substr(start, nul - start));
    start = nul + 1;
  }
  return parts;
}

}  // namespace fuzz
