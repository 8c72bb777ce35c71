// A spec's and a device's edits as the plain edits of cdi.h, each checked
// against what a sandbox can do and against the host: the device nodes must
// be the host's nodes as described, the binds plain binds of paths that
// exist, the hooks those of hooks.h.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cdi/cdi.h"
#include "cdi/specfile.h"
#include "sys/error.h"

namespace cdi {

class Applier {
 public:
  // The edits of the CDI spec at `path` itself, appended to `out`.
  sys::Status Spec(const std::string& path, const cdi::Spec& spec, Edits& out);
  // The edits of one of its devices.
  sys::Status Device(const std::string& path, const cdi::Device& device, Edits& out);
  // One line naming every hook that was skipped, if any was.
  std::optional<std::string> SkippedHooks() const;

 private:
  sys::Status apply(const std::string& where, const ContainerEdits& e, Edits& out);
  std::vector<std::string> skipped_;
  std::set<std::string> links_;  // the paths of the links so far: each made once
};

// Binds in the order they are made: one destination once, the last
// definition winning; shallower destinations before deeper ones, so that
// none covers another made below it.
void OrderMounts(std::vector<Bind>& mounts);

}  // namespace cdi
