#include "cli/fetch.h"

#include <chrono>
#include <limits>
#include <string>

#include "sys/env.h"
#include "sys/format.h"
#include "sys/text.h"

namespace cli {

sys::Result<image::FetchOptions> fetchOptions() {
  image::FetchOptions fetch;
  const std::string seconds = sys::Getenv(StallSecondsVariable);
  if (seconds.empty()) return fetch;
  // The stall's message names the limit as an int; a larger one would
  // outlast any copy anyway.
  const auto n = sys::ParseInt64(seconds);
  if (!n || *n < 1 || *n > std::numeric_limits<int>::max() || seconds[0] == '+')
    return sys::Fail(sys::Errorf("invalid value %q for %s: want whole seconds from 1 to %d", seconds,
                                 StallSecondsVariable, std::numeric_limits<int>::max()));
  fetch.StallLimit = std::chrono::seconds(*n);
  return fetch;
}

}  // namespace cli
