// How a run stands to the user's terminal, decided before bwrap starts.
//
// A command from a stranger's image must not hold the user's terminal: a
// descriptor of it, or a session that has it as controlling terminal, would
// let it read what is typed for the next command (/dev/tty, /dev/console,
// or descriptor 1, open for reading too), take over the foreground, or change
// the terminal for good. Unless -t hands the terminal over, the sandbox
// therefore runs in sessions of its own (bwrap in one, the command in
// another), and each of our standard output and error that is a terminal is
// replaced by a private pseudo-terminal whose output we copy to it; the
// command still sees a terminal, with the user's modes and window size. No
// key typed at the user's terminal then reaches the sandbox by itself, so we
// pass the signals on (supervise.cpp). A terminal that -i hands over is read
// by the sandbox outside the terminal's job control, so the sandbox starts
// and goes on only while we are in the terminal's foreground: in the
// background we are stopped as any reader of it is. Without a terminal anywhere (scripts,
// batch jobs) the run is started as it always was.
#pragma once

#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "engine/start_watch.h"
#include "sys/error.h"
#include "sys/fd.h"
#include "sys/proc.h"
#include "sys/signals.h"
#include "sys/terminal.h"

namespace engine {

// A private terminal whose output goes to one of ours.
struct Relay {
  sys::Fd master;
  int to;  // our descriptor, open on the user's terminal
};

struct TerminalPlan {
  // bwrap in a session of its own and the command in another
  // ("--new-session"), whose process group we pass signals to.
  bool detached = false;
  // Wait in the supervisor's loop: for the relays and signals when
  // detached, or, with -t, to outlive Ctrl-C and put the terminal back.
  bool supervised = false;
  // The user's terminal that -i hands the sandbox as its input, -1 when
  // none: the sandbox reads it only while we are in its foreground.
  int input = -1;
  sys::Stdio stdio;                         // bwrap's standard streams
  std::vector<Relay> relays;                // the private terminals, in our hands
  std::vector<sys::Fd> ends;                // their slave ends, ours until bwrap has them
  std::vector<sys::Fd> held;                // terminals opened for `guarded` (the controlling one)
  std::vector<sys::TerminalState> guarded;  // user's terminals the sandbox holds, put back after it
};

// The plan for a run whose bwrap would get `given` (Spawn's defaults for
// -1) under `bwrap`'s flags. Errors: those of making a pseudo-terminal.
sys::Result<TerminalPlan> planTerminal(const Bwrap& bwrap, sys::Stdio given);

// The signals the supervisor takes for `plan`, queued from now on, before
// bwrap starts, so that none is missed.
sys::Result<sys::SignalQueue> takeSignals(const TerminalPlan& plan);

// How bwrap ended, and the signal we must end by after putting the terminal
// back (0: none): one that reached us and ended the command too, as a shell
// ends a script that Ctrl-C ended a command of.
struct Ended {
  int waitStatus = 0;
  int endBy = 0;
};

// Waits until bwrap, started under `plan`, has ended: copies the relays'
// output to the user's terminals, to the last byte, passes signals on, and
// reads what `start` collects meanwhile. `status` is the read end of bwrap's
// status record when detached.
sys::Result<Ended> supervise(pid_t bwrap, TerminalPlan& plan, sys::SignalQueue& signals, sys::Fd status,
                             StartWatch& start);

// The process ID in our namespace of the sandbox's first process, from
// bwrap's status record ({ "child-pid": N, ... }); -1 while it is not there.
pid_t sandboxPid(std::string_view record);

}  // namespace engine
