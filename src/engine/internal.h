// Pieces of the engine shared between its files and its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/spec.h"
#include "sys/error.h"

namespace engine {

// Checks a RunSpec in the order whose first failure Argv and Run report.
sys::Status validate(const RunSpec& spec);

// The vector of a RunSpec that validate accepted, with the mount
// destinations taken from `points` instead of the RunSpec's own texts.
std::vector<std::string> vectorWith(const Bwrap& bwrap, const RunSpec& spec, const Mountpoints& points);

// The host path of `dest` under the root filesystem, lexically; refuses a
// destination whose ".." elements climb out of it.
sys::Result<std::string> rootfsPath(std::string_view rootfs, std::string_view dest);

}  // namespace engine
