#include "engine/start_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "engine/internal.h"
#include "sys/format.h"
#include "sys/signals.h"
#include "sys/text.h"

namespace engine {
namespace {

enum class Got { Some, None, End };

// Reads what `fd` holds (our read ends do not block) into `data`.
Got readInto(int fd, std::string* data) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return Got::None;
    if (n <= 0) return Got::End;
    data->append(buffer, static_cast<size_t>(n));
    return Got::Some;
  }
}

// A pipe whose read end does not block.
sys::Status watchedPipe(sys::Fd* readEnd, sys::Fd* writeEnd) {
  if (auto piped = sys::Pipe(readEnd, writeEnd); !piped) return piped;
  return sys::SetNonblocking(readEnd->get());
}

// What of bwrap's standard error is kept while the sandbox is being set
// up: bwrap's complaints are a line or two. Whatever comes once it is set
// up (the command can write there through /proc/1/fd/2) is passed on as
// it comes, never gathered.
constexpr size_t keptOfBwrap = size_t{16} << 10;

}  // namespace

std::string bwrapReasonOf(std::string_view said) {
  std::string reason;
  for (std::string_view line : sys::Split(sys::TrimSpace(said), '\n')) {
    if (line.starts_with("bwrap: ")) line.remove_prefix(7);
    if (line.empty()) continue;
    if (!reason.empty()) reason += "; ";
    reason += line;
  }
  return reason;
}

constexpr std::string_view notSetUpPrefix = "the sandbox could not be set up: ";

sys::Error notSetUp(std::string explanation) {
  std::string message = std::string(notSetUpPrefix) + explanation;
  return sys::Error(std::move(message), sys::Error(std::move(explanation)));
}

std::optional<std::string> setUpExplanation(const sys::Error& error) {
  const sys::Error* inner = error.Inner();
  if (!inner || error.Message() != std::string(notSetUpPrefix) + inner->Message()) return std::nullopt;
  return inner->Message();
}

std::string startProgramPath(const std::string& proc) {
  return proc + (proc.ends_with('/') ? "" : "/") + "self/fd/" + std::to_string(startProgramFd);
}

sys::Result<StartWatch> StartWatch::Prepare(int commandStderr, int callerStderr, const std::string& spareDir) {
  StartWatch w;
  if (callerStderr >= 0) {
    w.callerErr_.reset(::fcntl(callerStderr, F_DUPFD_CLOEXEC, 3));
    if (!w.callerErr_) return sys::Fail(sys::Error("dup: " + sys::Reason(errno), errno));
  }
  auto program = startProgramFile(spareDir);
  if (!program) return sys::Fail(program.error());
  w.program_ = std::move(*program);
  // With our standard error closed the command gets the null device there,
  // never a descriptor that took its number.
  if (commandStderr < 0 && ::fcntl(STDERR_FILENO, F_GETFD) >= 0) commandStderr = STDERR_FILENO;
  w.commandErr_.reset(commandStderr >= 0 ? ::fcntl(commandStderr, F_DUPFD_CLOEXEC, 3)
                                         : ::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!w.commandErr_) return sys::Fail(sys::Error("dup: " + sys::Reason(errno), errno));
  if (auto piped = watchedPipe(&w.statusRead_, &w.statusWrite_); !piped) return sys::Fail(piped.error());
  if (auto piped = watchedPipe(&w.bwrapErrRead_, &w.bwrapErrWrite_); !piped) return sys::Fail(piped.error());
  return w;
}

std::vector<sys::Passed> StartWatch::Passed() const {
  return {{program_.get(), startProgramFd}, {commandErr_.get(), commandStderrFd}, {statusWrite_.get(), startStatusFd}};
}

void StartWatch::Started() {
  program_.reset();
  statusWrite_.reset();
  bwrapErrWrite_.reset();
  if (callerErr_) commandErr_.reset();
}

bool StartWatch::readBwrap() {
  chunk_.clear();
  const Got got = readInto(bwrapErrRead_.get(), &chunk_);
  if (got == Got::End) bwrapErrRead_.reset();
  if (got != Got::Some) return false;
  // The start program reports before the command runs: what it reported is
  // taken first, so that nothing the command wrote counts as bwrap's.
  if (status_.empty() && statusRead_ && readInto(statusRead_.get(), &status_) == Got::End) statusRead_.reset();
  if (status_.starts_with('S')) {
    passOn(bwrapSaid_);
    bwrapSaid_.clear();
    passOn(chunk_);
  } else {
    bwrapSaid_.append(chunk_, 0, keptOfBwrap - std::min(keptOfBwrap, bwrapSaid_.size()));
  }
  return true;
}

void StartWatch::passOn(std::string_view said) const {
  if (said.empty()) return;
  // Where nobody reads any more, it is dropped.
  sys::SigpipeBlocked quiet;
  sys::WriteAll(callerErr_ ? callerErr_.get() : commandErr_.get(), said);
}

void StartWatch::ReadSome(int fd) {
  if (fd == bwrapErrRead_.get()) readBwrap();
  if (fd == statusRead_.get() && readInto(fd, &status_) == Got::End) statusRead_.reset();
  toldSetUp();
}

sys::Result<int> StartWatch::Await(pid_t bwrap) {
  Started();
  // Without process descriptors, the end of both pipes stands for the end
  // of bwrap, a little later.
  sys::Fd exited = sys::ExitWatch(bwrap);
  while (exited || bwrapErrRead_ || statusRead_) {
    std::array<struct pollfd, 3> fds = {
        {{bwrapErrRead_.get(), POLLIN, 0}, {statusRead_.get(), POLLIN, 0}, {exited.get(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return sys::Fail(sys::Error("poll: " + sys::Reason(errno), errno));
    }
    for (size_t i = 0; i < 2; ++i)
      if (fds[i].revents != 0) ReadSome(fds[i].fd);
    if (fds[2].revents != 0) break;
  }
  auto status = sys::Wait(bwrap);
  Collect();
  return status;
}

void StartWatch::Collect() {
  Started();
  auto drain = [](sys::Fd& end, std::string* into) {
    while (end && readInto(end.get(), into) == Got::Some) {
    }
    end.reset();
  };
  drain(statusRead_, &status_);
  while (bwrapErrRead_ && readBwrap()) {
  }
  bwrapErrRead_.reset();
  toldSetUp();
}

void StartWatch::toldSetUp() {
  if (onSetUp_ && (!status_.empty() || !statusRead_)) std::exchange(onSetUp_, nullptr)();
}

sys::Result<Outcome> StartWatch::Judge(int waitStatus, const std::string& command) const {
  if (!status_.starts_with('S')) {
    std::string reason = bwrapReasonOf(bwrapSaid_);
    if (!reason.empty()) return sys::Fail(notSetUp(sys::Format("%q", reason)));
    if (auto ended = sys::WaitStatusError(waitStatus))
      return sys::Fail(notSetUp(sys::Format("bwrap ended with %v and gave no reason", *ended)));
    return sys::Fail(notSetUp("bwrap ended without starting the command"));
  }
  // Whatever bwrap said although the sandbox was set up is passed on, as it
  // would have reached the caller without us.
  passOn(bwrapSaid_);
  if (status_.size() >= 2 + sizeof(int) && status_[1] == 'E') {
    int code = 0;
    std::memcpy(&code, status_.data() + 2, sizeof code);
    if (code == ENOENT) return Outcome{127, sys::Error(sys::Format("command not found in the sandbox: %q", command))};
    return Outcome{126,
                   sys::Error(sys::Format("command %q cannot be run in the sandbox: %s", command, sys::Reason(code)))};
  }
  return Outcome{sys::ExitCode(waitStatus), std::nullopt};
}

}  // namespace engine
