// Starting bwrap and reporting how it ended.
#include <optional>
#include <vector>

#include "engine/internal.h"
#include "engine/start_watch.h"
#include "engine/terminal.h"
#include "sys/format.h"
#include "sys/proc.h"
#include "sys/signals.h"
#include "sys/terminal.h"

namespace engine {

sys::Result<Outcome> launch(const Bwrap& bwrap, const RunSpec& spec, const Mountpoints& points, sys::Stdio stdio) {
  // What the run needs, made first: the terminal plan, the vector, the
  // filter, the start program, bwrap's status record and the signal queue.
  auto plan = planTerminal(bwrap, stdio);
  if (!plan) return sys::Fail(plan.error());
  // Nothing starts before we may read the terminal that -i hands over:
  // stopped meanwhile, we still end by the signals that end a program.
  if (plan->input >= 0)
    if (auto awaited = sys::AwaitForeground(plan->input); !awaited)
      return sys::Fail(sys::Errorf("-i: the terminal gives no input to this background job: %w", awaited.error()));
  std::vector<std::string> argv = vectorWith(bwrap, spec, points, plan->detached);
  auto filter = filterInput();
  if (!filter) return sys::Fail(filter.error());
  const bool privateErr = plan->stdio.err != stdio.err;
  auto start =
      StartWatch::Prepare(plan->stdio.err, privateErr ? (stdio.err >= 0 ? stdio.err : 2) : -1, bwrap.ProgramDir);
  if (!start) return sys::Fail(start.error());
  start->OnSetUp(bwrap.SetUp);
  sys::Stdio bwrapStdio = plan->stdio;
  bwrapStdio.err = start->BwrapStderr();
  std::vector<sys::Passed> pass = start->Passed();
  pass.push_back({filter->get(), filterFd});
  if (points.root) pass.push_back({points.root.get(), rootFd});
  if (points.tmpfsRoot)
    for (const TopEntry& e : *points.tmpfsRoot)
      if (e.as >= 0) pass.push_back({e.fd.get(), e.as});
  sys::Fd statusRead, statusWrite;
  if (plan->detached) {
    if (auto piped = sys::Pipe(&statusRead, &statusWrite); !piped) return sys::Fail(piped.error());
    pass.push_back({statusWrite.get(), bwrapStatusFd});
  }
  std::optional<sys::SignalQueue> signals;
  if (plan->supervised) {
    auto taken = takeSignals(*plan);
    if (!taken) return sys::Fail(taken.error());
    signals.emplace(std::move(*taken));
  }

  // Then the run.
  auto pid = sys::Spawn(argv, bwrapStdio, pass, plan->detached ? sys::Session::New : sys::Session::Ours);
  filter->reset();
  statusWrite.reset();
  plan->ends.clear();
  if (!pid) return sys::Fail(pid.error());
  // A bwrap that did not set the sandbox up may be one too old for the
  // vector: only then is it asked.
  auto judged = [&](int waitStatus) -> sys::Result<Outcome> {
    auto outcome = start->Judge(waitStatus, spec.Command[0]);
    if (!outcome) return sys::Fail(notSetUpBy(argv, std::move(outcome.error())));
    return outcome;
  };
  if (!signals) {
    auto status = start->Await(*pid);
    if (!status) return sys::Fail(status.error());
    return judged(*status);
  }
  start->Started();
  auto ended = supervise(*pid, *plan, *signals, std::move(statusRead), *start);
  for (const sys::TerminalState& t : plan->guarded) t.Restore();
  signals.reset();
  if (!ended) return sys::Fail(ended.error());
  start->Collect();
  auto outcome = judged(ended->waitStatus);
  if (outcome && !outcome->notStarted && ended->endBy != 0) sys::ActAsDefault(ended->endBy);
  return outcome;
}

namespace {

// Makes the mount points of `spec` in `root` and runs its sandbox.
sys::Result<Outcome> runOn(const Bwrap& bwrap, const sys::InRoot& root, const RunSpec& spec, sys::Stdio stdio) {
  auto points = EnsureMountpoints(root, spec, [&](const Changeable& c) { return judgeChangeable(bwrap, c); });
  if (!points) return sys::Fail(points.error());
  return launch(bwrap, spec, *points, stdio);
}

}  // namespace

sys::Result<Outcome> runWith(const Bwrap& bwrap, const RunSpec& spec, sys::Stdio stdio) {
  if (auto ok = validate(spec); !ok) return sys::Fail(ok.error());
  auto root = openRoot(spec);
  if (!root) return sys::Fail(root.error());
  return runOn(bwrap, *root, spec, stdio);
}

// bwrap writes where this process writes and reads the null device, unless
// the run is interactive: only then does the user's input reach the sandbox.
// The root filesystem is opened once, for the host's mounts, the mount
// points and bwrap alike.
sys::Result<Outcome> Bwrap::Run(const RunSpec& spec) const {
  if (auto ok = validate(spec); !ok) return sys::Fail(ok.error());
  auto root = openRoot(spec);
  if (!root) return sys::Fail(root.error());
  return runOn(*this, *root, withHostMounts(*root, spec), sys::Stdio{readsOurInput(*this) ? 0 : -1, -1, -1});
}

}  // namespace engine
