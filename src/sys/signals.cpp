/*
 * Takes signals at a chosen point of the calling thread instead of whenever they arrive. A
 * SignalQueue blocks its set before it opens the signalfd, Next reads one signal per call without
 * waiting, and the destructor puts the old mask back. ActAsDefault and the SIGPIPE pair also work
 * by changing the thread's mask and restoring what they found.
 */
#include "sys/signals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace sys {

Result<SignalQueue> SignalQueue::Start(std::span<const int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  SignalQueue q;
  if (::pthread_sigmask(SIG_BLOCK, &set, &q.saved_) != 0) return Fail(Error("sigprocmask: " + Reason(EINVAL), EINVAL));
  // Set before signalfd is tried, so that a failure there still restores the mask through q's
  // destructor.
  q.restore_ = true;
  q.fd_.reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!q.fd_) return Fail(Error("signalfd: " + Reason(errno), errno));
  return q;
}

SignalQueue::SignalQueue(SignalQueue&& o) noexcept : fd_(std::move(o.fd_)), saved_(o.saved_), restore_(o.restore_) {
  // Otherwise the moved-from object would unblock the signals while the new queue still relies on
  // them being blocked.
  o.restore_ = false;
}

SignalQueue::~SignalQueue() {
  if (restore_) ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

int SignalQueue::Next() {
  struct signalfd_siginfo info;
  for (;;) {
    ssize_t n = ::read(fd_.get(), &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

void ActAsDefault(int sig) {
  struct sigaction def {
  }, old{};
  // With a handler or SIG_IGN in place the default action would not happen.
  def.sa_handler = SIG_DFL;
  ::sigaction(sig, &def, &old);
  sigset_t one, saved;
  sigemptyset(&one);
  sigaddset(&one, sig);
  // Raised while blocked, it is taken the moment it is unblocked.
  ::pthread_sigmask(SIG_BLOCK, &one, &saved);
  (void)::raise(sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::sigaction(sig, &old, nullptr);
}

namespace {

sigset_t sigpipeOnly() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  return pipe;
}

}  // namespace

void BlockSigpipe(sigset_t* saved) {
  const sigset_t pipe = sigpipeOnly();
  ::pthread_sigmask(SIG_BLOCK, &pipe, saved);
}

void RestoreSigpipe(const sigset_t& saved) {
  if (!sigismember(&saved, SIGPIPE)) {
    const sigset_t pipe = sigpipeOnly();
    const struct timespec now = {0, 0};
    // The zero timeout makes this a poll; a SIGPIPE left pending would be delivered on unblocking.
    while (::sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace sys
