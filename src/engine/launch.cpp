// Starting bwrap and reporting how it ended.
#include <vector>

#include "engine/internal.h"
#include "engine/start_watch.h"
#include "sys/proc.h"

namespace engine {

sys::Result<Outcome> launch(const std::vector<std::string>& argv, sys::Stdio stdio, const std::string& command) {
  auto filter = filterInput();
  if (!filter) return sys::Fail(filter.error());
  auto start = StartWatch::Prepare(stdio.err);
  if (!start) return sys::Fail(start.error());
  stdio.err = start->BwrapStderr();
  std::vector<sys::Passed> pass = start->Passed();
  pass.push_back({filter->get(), filterFd});

  auto pid = sys::Spawn(argv, stdio, pass);
  filter->reset();
  if (!pid) return sys::Fail(pid.error());
  start->Collect();
  auto status = sys::Wait(*pid);
  if (!status) return sys::Fail(status.error());
  return start->Judge(*status, command);
}

sys::Result<Outcome> runWith(const Bwrap& bwrap, const RunSpec& spec, sys::Stdio stdio) {
  if (auto ok = validate(spec); !ok) return sys::Fail(ok.error());
  auto points = EnsureMountpoints(spec);
  if (!points) return sys::Fail(points.error());
  return launch(vectorWith(bwrap, spec, *points), stdio, spec.Command[0]);
}

// bwrap writes where this process writes and reads the null device, unless
// the run is interactive: only then does the user's input reach the sandbox.
sys::Result<Outcome> Bwrap::Run(const RunSpec& spec) const {
  return runWith(*this, spec, sys::Stdio{Interactive ? 0 : -1, -1, -1});
}

}  // namespace engine
