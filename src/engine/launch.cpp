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

  auto pid = sys::Spawn(argv, stdio);
  if (!pid) return sys::Fail(pid.error());
  auto status = sys::Wait(*pid);
  if (!status) return sys::Fail(status.error());
  return sys::ExitCode(*status);
}

// bwrap writes where this process writes and reads the null device: the
// user's terminal input never reaches the sandbox.
sys::Result<int> Bwrap::Run(const RunSpec& spec) const { return runWith(*this, spec, sys::Stdio{}); }

}  // namespace engine
