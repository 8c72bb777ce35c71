// Program lookup through PATH and starting programs without a shell.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "sys/error.h"
#include "sys/fd.h"

namespace sys {

// Finds `name` as a shell would. A name containing "/" is returned as it is.
// Errors: exec: "NAME": executable file not found in $PATH, or
// exec: "NAME": cannot run executable found relative to current directory.
Result<std::string> LookPath(const std::string& name);
// The same, searching `path` (a value of PATH) instead of the environment's.
Result<std::string> LookPath(const std::string& name, const std::string& path);

// The child's standard streams: a descriptor of ours to hand over, or -1 for
// the default (the null device for input, this process's own output and error).
struct Stdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

// A descriptor of ours, and the number it gets in the child (3 or above).
struct Passed {
  int fd;
  int as;
};

// Where the child stands to our terminal: in our session, or as the leader
// of a session of its own, without a controlling terminal, where neither a
// key typed at ours nor its hangup sends it a signal.
enum class Session { Ours, New };

// Starts argv[0] (looked up through PATH unless it holds "/") with the whole
// of argv, the inherited environment and current directory. The child gets
// descriptors 0, 1 and 2 and the passed ones, nothing else; an empty signal
// mask; and SIGKILL when this thread ends, so no child outlives kestrune.
// Errors: those of LookPath, or "fork/exec PATH: REASON".
Result<pid_t> Spawn(const std::vector<std::string>& argv, Stdio stdio = {}, const std::vector<Passed>& pass = {},
                    Session session = Session::Ours);

// Waits for the child (retrying on EINTR) and returns the raw wait status.
Result<int> Wait(pid_t pid);

// A descriptor that becomes readable once the child `pid` has ended (to
// poll with others); not valid where the kernel has no process descriptors.
Fd ExitWatch(pid_t pid);

// "exit status N" or "signal: NAME" for a wait status other than a clean exit.
std::optional<Error> WaitStatusError(int status);

// The exit code of a normal exit, -1 for anything else.
int ExitCode(int status);

// What a child with combined output left: `output` holds what was captured,
// `error` is empty exactly for exit status 0.
struct Captured {
  std::string output;
  std::optional<Error> error;
};

// A child whose standard input is `input` (the null device when -1) and
// whose standard output and error go into one pipe, in the order written;
// the caller reads `output` (and may poll it) or leaves that to FinishCombined.
struct CombinedChild {
  pid_t pid;
  Fd output;
};
Result<CombinedChild> StartCombined(const std::vector<std::string>& argv, const std::vector<Passed>& pass = {},
                                    int input = -1);

// Reads the rest of the child's output to its end, then waits for it.
Captured FinishCombined(CombinedChild child);

// StartCombined, then FinishCombined.
Captured RunCombined(const std::vector<std::string>& argv, const std::vector<Passed>& pass = {});

}  // namespace sys
