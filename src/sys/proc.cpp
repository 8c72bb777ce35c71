/*
 * Finds programs on a search path, runs children whose output is collected through one pipe, and
 * turns wait statuses into errors. StartCombined makes the pipe and spawns the child;
 * FinishCombined reads to the end of the output and then reaps the child. The CombinedChild
 * carries the pid and the read end from one to the other, and RunCombined does both in a row.
 */
#include "sys/proc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/env.h"
#include "sys/fd.h"
#include "sys/quote.h"
#include "sys/text.h"

namespace sys {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  // Directories commonly have execute bits too, so they are ruled out by type. stat follows links,
  // so a link to a program counts.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & 0111) == 0) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> LookPath(const std::string& name) { return LookPath(name, Getenv("PATH")); }

Result<std::string> LookPath(const std::string& name, const std::string& path) {
  // A name with a slash is returned unchecked, so a missing file shows only when it is run.
  if (name.find('/') != std::string::npos) return name;
  if (!name.empty() && !path.empty()) {
    for (std::string_view dir : Split(path, ':')) {
      std::string candidate = dir.empty() ? "." : std::string(dir);
      candidate.append("/").append(name);
      if (!isExecutableFile(candidate)) continue;
      // The first match decides: with "bin:/usr/bin" and a program in both, this fails instead of
      // going on to /usr/bin.
      if (dir.empty() || dir[0] != '/')
        return Fail("exec: " + Quote(name) + ": cannot run executable found relative to current directory");
      return candidate;
    }
  }
  return Fail(Error("exec: " + Quote(name) + ": executable file not found in $PATH", ENOENT));
}

Result<int> Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error("wait: " + Reason(errno), errno));
  }
  return status;
}

Fd ExitWatch(pid_t pid) { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

std::optional<Error> WaitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return Error("signal: " + LowerFirst(strsignal(WTERMSIG(status))));
  }
  return Error("exit status " + std::to_string(status));
}

// -1 lies outside the 0 to 255 of a normal exit, so a child killed by a signal stands apart.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

Result<CombinedChild> StartCombined(const std::vector<std::string>& argv, const std::vector<Passed>& pass, int input) {
  Fd readEnd, writeEnd;
  if (auto piped = Pipe(&readEnd, &writeEnd); !piped) return Fail(piped.error());
  auto pid = Spawn(argv, Stdio{input, writeEnd.get(), writeEnd.get()}, pass);
  if (!pid) return Fail(pid.error());
  // The write end is not handed on: a read reports end of file only once every copy of it is
  // closed.
  return CombinedChild{*pid, std::move(readEnd)};
}

Captured FinishCombined(CombinedChild child) {
  Captured result;
  char buf[65536];
  for (;;) {
    // Reading comes before Wait, because a child that fills the pipe blocks until someone reads
    // and would never exit.
    ssize_t n = ::read(child.output.get(), buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  child.output.reset();
  auto status = Wait(child.pid);
  if (!status)
    result.error = status.error();
  else
    result.error = WaitStatusError(*status);
  return result;
}

Captured RunCombined(const std::vector<std::string>& argv, const std::vector<Passed>& pass) {
  auto child = StartCombined(argv, pass);
  if (!child) return Captured{"", child.error()};
  return FinishCombined(std::move(*child));
}

}  // namespace sys
