// Whether the command started: bwrap runs the sandbox's start program
// (start/start.cpp) in place of the command once the sandbox is set up, and
// that program starts the command. Until then bwrap's standard error is a
// pipe of ours, so a sandbox that cannot be set up is reported in kestrune's
// own words, never as a line of bwrap's; the command gets the standard error
// bwrap would have had, straight, never through us.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "sys/error.h"
#include "sys/fd.h"
#include "sys/proc.h"

namespace engine {

// The numbers the start program finds its descriptors at in the sandbox.
inline constexpr int startProgramFd = 4;   // the program itself, run as /proc/self/fd/4
inline constexpr int commandStderrFd = 5;  // the standard error the command is to get
inline constexpr int startStatusFd = 6;    // the program's report

// bwrap's explanation in what it `said`, its lines joined by "; ", without
// the "bwrap: " in front of each.
std::string bwrapReasonOf(std::string_view said);

class StartWatch {
 public:
  // The program and the pipes of one run; `commandStderr` is the standard
  // error the command gets (-1: ours). What bwrap says although the sandbox
  // was set up goes there, or to `callerStderr` when given (the command's
  // being a private terminal of the run, which is copied no more by then).
  // `spareDir` is tried first for the start program where it cannot be a
  // file in memory (startProgramFile).
  static sys::Result<StartWatch> Prepare(int commandStderr, int callerStderr = -1, const std::string& spareDir = "");

  // The standard error bwrap itself is started with.
  int BwrapStderr() const { return bwrapErrWrite_.get(); }
  // The descriptors bwrap is handed for the start program.
  std::vector<sys::Passed> Passed() const;
  // Called once, when the start program reports that the sandbox is set up
  // or bwrap ends without it: what bwrap has mounted is then fixed.
  void OnSetUp(std::function<void()> told) { onSetUp_ = std::move(told); }
  // Once bwrap was started: our copies of what the sandbox holds are
  // closed, and what bwrap says is read while it runs; returns its wait
  // status once it has ended.
  sys::Result<int> Await(pid_t bwrap);
  // The same in steps, for a caller that waits in a poll loop: Started once
  // bwrap was started; Reading, the descriptors still to be read (-1 for
  // those at their end); ReadSome when one of them is readable; Collect
  // reads what is left once bwrap has ended.
  void Started();
  std::array<int, 2> Reading() const { return {bwrapErrRead_.get(), statusRead_.get()}; }
  void ReadSome(int fd);
  // What bwrap and the start program wrote is in the pipes by the time
  // bwrap has ended: each wrote it before the process bwrap waits for
  // ended. The pipes are read to what they hold then, not to their end: the
  // sandbox's first process, killed as bwrap ends, holds bwrap's standard
  // error while the kernel takes its namespaces down, which takes longer
  // than many a command.
  void Collect();
  // How the run went, from what bwrap and the start program left and
  // bwrap's wait status: an error when the sandbox was never set up.
  sys::Result<Outcome> Judge(int waitStatus, const std::string& command) const;

 private:
  StartWatch() = default;
  // Calls onSetUp_ once what the status pipe gave tells.
  void toldSetUp();
  // Reads what bwrap says: kept up to a bound until the sandbox is set up,
  // passed on from then on. False when nothing more was there for now.
  bool readBwrap();
  // Writes `said` where what bwrap says goes once the sandbox is set up.
  void passOn(std::string_view said) const;
  sys::Fd program_, commandErr_, callerErr_;
  sys::Fd statusRead_, statusWrite_;
  sys::Fd bwrapErrRead_, bwrapErrWrite_;
  std::string bwrapSaid_, status_;
  // The last piece read from bwrap's standard error; one buffer for them
  // all, since once the sandbox is set up the command may send any amount.
  std::string chunk_;
  std::function<void()> onSetUp_;
};

// The start program as a file of its own, made for one run, that exists
// only while open and that nobody can write: sealed in memory, or where the
// kernel refuses executable memory files (vm.memfd_noexec=2), an unnamed
// copy (O_TMPFILE) in the first of `spareDir`, $TMPDIR (else /tmp) and
// /dev/shm whose filesystem lets programs start.
sys::Result<sys::Fd> startProgramFile(const std::string& spareDir);

// The path at which bwrap finds the start program, under the sandbox's /proc
// mounted at `proc`.
std::string startProgramPath(const std::string& proc);

}  // namespace engine
