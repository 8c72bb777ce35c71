// The step's sandbox on this node, as slurmstepd sees it: started once per
// step, before the tasks are forked (Start), waited for and joined by every
// task before it runs its command (Await, Join), ended once the tasks are
// gone (End). slurmstepd forks the tasks while the sandbox is set up: a step
// is cancelled, or reaches its time limit, as any other whatever the setup
// takes (an import, a store that does not answer).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "spank/options.h"

namespace spank {

// Who the sandbox is for: the job's user, and what slurmstepd knows of the step.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // the job's supplementary groups
};

// A path of the host that the sandbox needs at the same path: the step's
// PMIx directory, the batch script. Under an empty tmpfs at `under`, so that
// neither the image gets a mount point for every step nor the tasks see the
// rest of Slurm's spool directory.
struct OwnPath {
  std::string path;
  bool readOnly = false;
  std::string under;
};

// The directory of the step's PMIx server, when Slurm's pmix plugin serves
// the step from this process.
std::optional<OwnPath> PmixDir(unsigned job, unsigned step);

class Sandbox {
 public:
  // Starts `kestrune` (the path of the real binary) as the job's user, and
  // only as it, with `env` (the job's environment) to build the sandbox of
  // `options` and `own`, and returns without waiting for it. The error says
  // why there is no sandbox.
  std::optional<std::string> Start(const std::string& kestrune, const Owner& owner, const StepOptions& options,
                                   const std::vector<OwnPath>& own, const char* const* env);
  // In a task: waits for the helper's report and opens the sandbox's
  // namespaces. The error says why there is no sandbox.
  std::optional<std::string> Await();
  // In a task that Await let through, before its command: joins the
  // sandbox's namespaces, enters its working directory, and takes every
  // privilege a namespace gave, sets no_new_privs and the system-call
  // filter. The error says what failed.
  std::optional<std::string> Join() const;
  // The environment the sandbox's command starts with, before the host's.
  const std::vector<Var>& Env() const { return env_; }
  // Ends the sandbox and waits for the helper; nothing of it is left.
  void End();

 private:
  std::string program_;  // the helper's
  pid_t helper_ = -1;
  int helperFd_ = -1;  // a process descriptor: slurmstepd may reap the helper, and its PID be reused
  int control_ = -1;
  int report_ = -1;    // the file the helper writes its report to
  int reported_ = -1;  // the pipe whose end says that the report is complete
  int userns_ = -1;    // the user namespace that owns the mount namespace
  int mntns_ = -1;
  int innerns_ = -1;  // the holder's own, when bwrap nested one in the first
  std::string workdir_;
  std::vector<Var> env_;
};

}  // namespace spank
