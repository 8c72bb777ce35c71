// Signals taken as data: while a SignalQueue lives, its signals are blocked
// and wait on a descriptor that a poll loop reads, instead of running a
// handler or taking their default action. A child started meanwhile gets an
// empty signal mask (Spawn), so it meets them as usual.
#pragma once

#include <signal.h>

#include <span>

#include "sys/error.h"
#include "sys/fd.h"

namespace sys {

class SignalQueue {
 public:
  // Blocks `signals` and queues them. "signalfd: REASON"
  static Result<SignalQueue> Start(std::span<const int> signals);
  SignalQueue(SignalQueue&& o) noexcept;
  SignalQueue& operator=(SignalQueue&&) = delete;
  // Puts back the signal mask found; what is still queued then arrives.
  ~SignalQueue();

  // Readable when a signal is queued.
  int fd() const { return fd_.get(); }
  // The next queued signal, or 0 when none is.
  int Next();

 private:
  SignalQueue() = default;
  Fd fd_;
  sigset_t saved_{};
  bool restore_ = false;
};

// Lets `sig` take its default action on this process now (a stop, or the
// end), whether or not it is blocked; after a stop, blocks it again if it was.
void ActAsDefault(int sig);

// SIGPIPE blocked while a child of ours reads a pipe we write: when it stops
// reading, the write must fail, not kill us. Blocks it and keeps the mask
// before in `saved`; the restore first takes a SIGPIPE that became pending
// meanwhile, unless it was blocked before.
void BlockSigpipe(sigset_t* saved);
void RestoreSigpipe(const sigset_t& saved);

// SIGPIPE blocked for the life of the object, as BlockSigpipe and
// RestoreSigpipe do.
class SigpipeBlocked {
 public:
  SigpipeBlocked() { BlockSigpipe(&saved_); }
  ~SigpipeBlocked() { RestoreSigpipe(saved_); }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t saved_{};
};

}  // namespace sys
