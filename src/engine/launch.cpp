// Starting bwrap and reporting how it ended.
#include <vector>

#include "engine/internal.h"
#include "sys/proc.h"

namespace engine {

sys::Result<int> runWith(const Bwrap& bwrap, const RunSpec& spec, sys::Stdio stdio) {
  if (auto ok = validate(spec); !ok) return sys::Fail(ok.error());
  auto points = EnsureMountpoints(spec);
  if (!points) return sys::Fail(points.error());
  std::vector<std::string> argv = vectorWith(bwrap, spec, *points);

  auto filter = filterInput();
  if (!filter) return sys::Fail(filter.error());
  auto pid = sys::Spawn(argv, stdio, {{filter->get(), filterFd}});
  filter->reset();
  if (!pid) return sys::Fail(pid.error());
  auto status = sys::Wait(*pid);
  if (!status) return sys::Fail(status.error());
  return sys::ExitCode(*status);
}

// bwrap writes where this process writes and reads the null device, unless
// the run is interactive: only then does the user's input reach the sandbox.
sys::Result<int> Bwrap::Run(const RunSpec& spec) const {
  return runWith(*this, spec, sys::Stdio{Interactive ? 0 : -1, -1, -1});
}

}  // namespace engine
