#include "sys/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sys {
namespace {

bool sameModes(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

}  // namespace

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

bool SameTerminal(int a, int b) {
  struct stat sa, sb;
  // st_rdev identifies the device behind the node, so separate opens of one terminal match. A
  // descriptor that can't be examined gives false.
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && S_ISCHR(sa.st_mode) && sa.st_rdev == sb.st_rdev;
}

bool InForeground(int fd) {
  const pid_t foreground = ::tcgetpgrp(fd);
  return foreground < 0 || foreground == ::getpgrp();
}

Status AwaitForeground(int fd) {
  // A read of no bytes meets the terminal's job control as a read does: the
  // kernel stops us, or refuses, exactly where it would stop or refuse the
  // program that reads in our place.
  char none;
  while (::read(fd, &none, 0) < 0)
    if (errno != EINTR) return Fail(Error("read: " + Reason(errno), errno));
  return {};
}

Stopped StopAsBackgroundReader(int fd) {
  // A handler without SA_RESTART makes the SIGCONT that continues us end
  // the read, which the kernel would restart, stopping us again, while the
  // signals that came meanwhile wait unseen.
  struct sigaction noted {
  }, saved{};
  noted.sa_handler = [](int) {};
  sigemptyset(&noted.sa_mask);
  ::sigaction(SIGCONT, &noted, &saved);
  sigset_t cont, mask;
  sigemptyset(&cont);
  sigaddset(&cont, SIGCONT);
  ::pthread_sigmask(SIG_UNBLOCK, &cont, &mask);
  char none;
  const ssize_t n = ::read(fd, &none, 0);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::sigaction(SIGCONT, &saved, nullptr);
  if (n >= 0) return Stopped::Foreground;
  return err == EINTR ? Stopped::Continued : Stopped::Refused;
}

Fd OpenControllingTerminal() { return Fd(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)); }

Result<Pty> OpenPtyLike(int like) {
  Pty pty;
  pty.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  // The slave end cannot be opened until unlockpt has released its lock.
  if (!pty.master || ::unlockpt(pty.master.get()) != 0) return Fail(PathError("open", "/dev/ptmx", errno));
  // Linux opens the slave straight from the master, without a path that
  // another process could swap meanwhile.
  pty.slave.reset(::ioctl(pty.master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pty.slave) return Fail(PathError("open", "the pseudo-terminal's slave end", errno));
  struct termios modes;
  // When `like` has no modes to read, the slave keeps the ones it was created with.
  if (::tcgetattr(like, &modes) == 0) {
    modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    (void)::tcsetattr(pty.slave.get(), TCSANOW, &modes);
  }
  struct winsize size;
  if (::ioctl(like, TIOCGWINSZ, &size) == 0) (void)::ioctl(pty.slave.get(), TIOCSWINSZ, &size);
  return pty;
}

TerminalState::TerminalState(int fd) : fd_(fd) {
  haveModes_ = ::tcgetattr(fd, &modes_) == 0;
  foreground_ = ::tcgetpgrp(fd);
}

void TerminalState::Restore() const {
  // A terminal stops a background process that changes it with SIGTTOU,
  // unless that is blocked.
  sigset_t ttou, saved;
  // Only this thread's mask changes, and `saved` brings it back, so a caller that already had
  // SIGTTOU blocked keeps it blocked.
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::pthread_sigmask(SIG_BLOCK, &ttou, &saved);
  struct termios now;
  // Without haveModes_, modes_ is still all zeros and must not be applied.
  if (haveModes_ && ::tcgetattr(fd_, &now) == 0 && !sameModes(now, modes_)) (void)::tcsetattr(fd_, TCSANOW, &modes_);
  // A failed tcgetpgrp in the constructor left -1 here, which names no group to restore.
  if (foreground_ > 0 && ::tcgetpgrp(fd_) != foreground_) (void)::tcsetpgrp(fd_, foreground_);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace sys
