// How a load copies images from registries, as the environment sets it:
// for `load -i docker://...` and for the image a job step imports alike.
#pragma once

#include "image/image.h"
#include "sys/error.h"

namespace cli {

// The variable that sets how long a copy may go without anything arriving:
// a whole number of seconds, from 1 to the largest an int holds; unset or
// empty, the fetch's own default.
inline constexpr const char* StallSecondsVariable = "KESTRUNE_STALL_SECONDS";

// The fetch options of a load as the environment sets them; fails for a
// value that is no such number:
// invalid value "VALUE" for KESTRUNE_STALL_SECONDS: want whole seconds from 1 to 2147483647.
sys::Result<image::FetchOptions> fetchOptions();

}  // namespace cli
