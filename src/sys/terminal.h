// Terminals: telling one apart, making a private pseudo-terminal that looks
// like another, and putting back what a program changed on one.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include "sys/error.h"
#include "sys/fd.h"

namespace sys {

// Whether `fd` is open on a terminal.
bool IsTerminal(int fd);

// Whether `a` and `b` are open on the same terminal device.
bool SameTerminal(int a, int b);

// The controlling terminal of this process, opened for reading and writing,
// or an empty Fd when it has none.
Fd OpenControllingTerminal();

// Whether this process may read the terminal open on `fd` without being
// stopped for it: its process group is the terminal's foreground, or the
// terminal is not its controlling one, where no job control applies.
bool InForeground(int fd);

// Returns once this process may read the terminal open on `fd`: at once
// where InForeground; else the terminal stops us (SIGTTIN) as it stops any
// program that reads it from the background, and this returns when we were
// continued in its foreground. Reads nothing. Fails where the terminal
// refuses input to us instead (SIGTTIN ignored or blocked, or our process
// group orphaned): "read: input/output error".
Status AwaitForeground(int fd);

// What became of a background reader that the terminal open on `fd` was to
// stop: it was in the foreground, it was stopped and a SIGCONT has
// continued it since, or the terminal refused it its input instead.
enum class Stopped { Foreground, Continued, Refused };

// AwaitForeground once, for a caller that takes SIGCONT from a SignalQueue:
// returns at the first SIGCONT after the stop, which it takes itself,
// whether or not that leaves us in the foreground, so that the caller sees
// to what else has come meanwhile before it asks again.
Stopped StopAsBackgroundReader(int fd);

// A new pseudo-terminal pair, both ends close-on-exec; the master end does
// not block. The slave end takes the modes and the window size of `like`
// (a terminal), except that output goes through unchanged: the bytes a
// program writes to the slave are the bytes read from the master, for the
// terminal they are copied to to process as if written there directly.
struct Pty {
  Fd master;
  Fd slave;
};
Result<Pty> OpenPtyLike(int like);

// What a program can change on a terminal and must leave as it found:
// its modes and its foreground process group.
class TerminalState {
 public:
  // The state of the terminal open on `fd`; `fd` stays the caller's and
  // must stay open while this lives.
  explicit TerminalState(int fd);
  // Puts back the modes and the foreground process group, those that
  // differ now; also from the background, where the terminal would stop
  // us for it.
  void Restore() const;

 private:
  int fd_;
  bool haveModes_ = false;
  struct termios modes_ {};
  pid_t foreground_ = -1;
};

}  // namespace sys
