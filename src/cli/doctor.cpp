#include <unistd.h>

#include "cli/cli.h"
#include "cli/flags.h"
#include "doctor/doctor.h"
#include "engine/engine.h"
#include "image/image.h"
#include "store/store.h"
#include "sys/env.h"
#include "sys/format.h"
#include "sys/fs.h"
#include "sys/path.h"
#include "sys/proc.h"

namespace cli {

namespace {

// The diagnosis's way of starting host programs: standard input the null
// device, standard output and error together in one buffer, in the order
// written, so that bwrap's own explanation of a failure can be shown.
sys::Captured runCombined(const std::vector<std::string>& argv) { return sys::RunCombined(argv); }

}  // namespace

int doctorCmd(const Args& args) {
  FlagSet flags;
  if (auto parsed = flags.Parse(args); !parsed) return fail(parsed.error());
  const std::vector<std::string>& positional = flags.Args();
  if (positional.size() > 1) return fail(sys::Errorf("unexpected argument %q", positional[1]));

  // Before the first image is loaded the store does not exist, but its
  // filesystem is the one builds will use.
  auto st = store::Default();
  std::string target;
  if (positional.size() == 1) {
    target = positional[0];
  } else {
    if (!st) return fail(st.error());
    target = doctor::NearestExisting(st->Root);
  }

  // The sandbox of a run, for the probe: the engine's, filter, start
  // program and all.
  const std::string programDir = st ? doctor::NearestExisting(sys::Join({st->Root, "images"})) : "";
  auto runSandbox = [&](const std::vector<std::string>& command) { return engine::Probe(command, programDir); };
  doctor::Host host{runCombined,        sys::Getenv("PATH"), sys::Getenv("HOME"),     runSandbox,
                    st ? st->Root : "", engine::BwrapTooOld, engine::WritableRootLack};
  for (const image::FormatProgram& p : image::FormatPrograms())
    host.tools.push_back({std::string(p.Program), std::string(p.Unusable)});
  doctor::Report report = doctor::Run(target, ::getuid(), host);
  report.Render(STDOUT_FILENO);
  return report.OK() ? 0 : 1;
}

}  // namespace cli
