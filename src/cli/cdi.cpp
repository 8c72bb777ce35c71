// --device VENDOR/CLASS=NAME: the edits of CDI devices as the run's own
// mounts, so that every path of a spec is judged as a bind's, and the
// variables and library folders that sandboxEnv puts in their place.
#include <algorithm>

#include "cdi/cdi.h"
#include "cli/internal.h"
#include "cli/run.h"

namespace cli {
namespace {

std::vector<engine::Mount> mountsOf(const cdi::Edits& e) {
  std::vector<engine::Mount> m;
  m.reserve(e.Mounts.size() + e.DeviceNodes.size() + e.Links.size());
  for (const cdi::Bind& b : e.Mounts)
    m.push_back(engine::Mount{b.ReadOnly ? engine::MountMode::RoBind : engine::MountMode::Bind, b.HostPath, b.Path});
  for (const cdi::DeviceNode& d : e.DeviceNodes)
    m.push_back(engine::Mount{engine::MountMode::DevBind, d.HostPath, d.Path});
  for (const cdi::Link& l : e.Links) m.push_back(engine::Mount{engine::MountMode::Symlink, l.Target, l.Path});
  return m;
}

}  // namespace

sys::Result<CdiAdditions> applyCdi(RunOptions& opts) {
  CdiAdditions added;
  if (opts.CdiDevices.empty()) return added;
  std::vector<std::string> dirs = opts.CdiSpecDirs;
  if (dirs.empty()) dirs.assign(cdi::DefaultSpecDirs.begin(), cdi::DefaultSpecDirs.end());
  std::vector<std::string> names;
  names.reserve(opts.CdiDevices.size());
  for (const auto& [at, name] : opts.CdiDevices) names.push_back(name);
  auto resolved = cdi::Resolve(names, dirs);
  if (!resolved) return sys::Fail(resolved.error());

  for (const cdi::Edits& e : resolved->Requests) {
    for (const auto& [key, value] : e.Env) added.env.push_back(engine::EnvVar{key, value});
    for (const std::string& dir : e.LibraryDirs)
      if (std::ranges::find(added.libraryDirs, dir) == added.libraryDirs.end()) added.libraryDirs.push_back(dir);
  }
  // From the last flag to the first, so that the places of the earlier ones
  // stay where they were, and two at one place keep their order.
  for (size_t i = opts.CdiDevices.size(); i-- > 0;) {
    std::vector<engine::Mount> m = mountsOf(resolved->Requests[i]);
    opts.Mounts.insert(opts.Mounts.begin() + static_cast<std::ptrdiff_t>(opts.CdiDevices[i].first), m.begin(), m.end());
  }
  added.warnings = std::move(resolved->Warnings);
  return added;
}

}  // namespace cli
