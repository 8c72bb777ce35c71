#include "sys/proc.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/fs.h"
#include "sys/quote.h"
#include "sys/text.h"

namespace sys {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & 0111) == 0) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = Getenv("PATH");
  if (!name.empty() && !path.empty()) {
    for (std::string_view dir : Split(path, ':')) {
      std::string candidate = dir.empty() ? "." : std::string(dir);
      candidate.append("/").append(name);
      if (!isExecutableFile(candidate)) continue;
      if (dir.empty() || dir[0] != '/')
        return Fail("exec: " + Quote(name) + ": cannot run executable found relative to current directory");
      return candidate;
    }
  }
  return Fail(Error("exec: " + Quote(name) + ": executable file not found in $PATH", ENOENT));
}

Result<pid_t> Spawn(const std::vector<std::string>& argv, Stdio stdio) {
  if (argv.empty()) return Fail("exec: no command");
  auto program = LookPath(argv[0]);
  if (!program) return Fail(program.error());

  Fd devnull;
  if (stdio.in < 0) {
    devnull.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!devnull) return Fail(PathError("open", "/dev/null", errno));
    stdio.in = devnull.get();
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A descriptor already in place is inherited as it is (0, 1 and 2 are not
  // close-on-exec); anything else is duplicated onto the standard slot.
  const int want[3] = {stdio.in, stdio.out, stdio.err};
  for (int slot = 0; slot < 3; ++slot)
    if (want[slot] >= 0 && want[slot] != slot) posix_spawn_file_actions_adddup2(&actions, want[slot], slot);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(PathError("fork/exec", *program, rc));
  return pid;
}

Result<int> Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error("wait: " + Reason(errno), errno));
  }
  return status;
}

std::optional<Error> WaitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
    return Error("signal: " + name);
  }
  return Error("exit status " + std::to_string(status));
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

Captured RunCombined(const std::vector<std::string>& argv) {
  Captured result;
  Fd readEnd, writeEnd;
  if (auto piped = Pipe(&readEnd, &writeEnd); !piped) {
    result.error = piped.error();
    return result;
  }
  auto pid = Spawn(argv, Stdio{-1, writeEnd.get(), writeEnd.get()});
  writeEnd.reset();
  if (!pid) {
    result.error = pid.error();
    return result;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  readEnd.reset();
  auto status = Wait(*pid);
  if (!status)
    result.error = status.error();
  else
    result.error = WaitStatusError(*status);
  return result;
}

}  // namespace sys
