// Program lookup through PATH and starting programs without a shell.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "sys/error.h"

namespace sys {

// Finds `name` as a shell would. A name containing "/" is returned as it is.
// Errors: exec: "NAME": executable file not found in $PATH, or
// exec: "NAME": cannot run executable found relative to current directory.
Result<std::string> LookPath(const std::string& name);

// The child's standard streams: a descriptor of ours to hand over, or -1 for
// the default (the null device for input, this process's own output and error).
struct Stdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts argv[0] (looked up through PATH unless it holds "/") with the whole
// of argv, the inherited environment and current directory.
Result<pid_t> Spawn(const std::vector<std::string>& argv, Stdio stdio = {});

// Waits for the child (retrying on EINTR) and returns the raw wait status.
Result<int> Wait(pid_t pid);

// "exit status N" or "signal: NAME" for a wait status other than a clean exit.
std::optional<Error> WaitStatusError(int status);

// The exit code of a normal exit, -1 for anything else.
int ExitCode(int status);

// Runs argv with standard input the null device and standard output and
// error captured together, in the order written. `error` is empty exactly for
// exit status 0; `output` holds what was captured also when it is set.
struct Captured {
  std::string output;
  std::optional<Error> error;
};
Captured RunCombined(const std::vector<std::string>& argv);

}  // namespace sys
