#include "harness/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string_view>

namespace harness {

namespace {

// Long enough for a loaded machine; a test that waits this long has failed.
constexpr int patienceMs = 30000;

}  // namespace

Terminal::Terminal(const std::vector<std::string>& argv, const Env& env, const TerminalOptions& options) {
  const bool raw = options.raw;
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
  std::string name = ptsname(master_);
  slave_ = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) return;
  struct termios mode;
  tcgetattr(slave_, &mode);
  if (raw) mode.c_lflag &= ~(ICANON | ECHO);
  interrupt_ = static_cast<char>(mode.c_cc[VINTR]);
  tcsetattr(slave_, TCSANOW, &mode);
  if (options.columns != 0) {
    struct winsize size {};
    ioctl(slave_, TIOCGWINSZ, &size);
    size.ws_col = options.columns;
    ioctl(slave_, TIOCSWINSZ, &size);
  }

  std::vector<std::string> envs = EnvStrings(env);
  std::vector<char*> envp, args;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& a : argvCopy) args.push_back(a.data());
  args.push_back(nullptr);

  // Closes when the program has started, holding the terminal.
  int started[2];
  if (pipe2(started, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // What a login on a new terminal starts with: every signal at its
    // default and none blocked. A test runner started in the background by
    // a script ignores SIGINT, and kestrune rightly keeps what its caller
    // ignores, so Ctrl-C on this terminal would otherwise reach nobody.
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A new session whose controlling terminal is the new one.
    setsid();
    int tty = open(name.c_str(), O_RDWR);
    if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(126);
    for (int fd = 0; fd < 3; ++fd) dup2(tty, fd);
    if (tty > 2) close(tty);
    if (!options.errorFile.empty()) {
      int err = open(options.errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (err < 0 || dup2(err, 2) != 2) _exit(126);
      if (err != 2) close(err);
    }
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(started[1]);
  char byte;
  while (read(started[0], &byte, 1) < 0 && errno == EINTR) {
  }
  close(started[0]);
  if (pid_ > 0) pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  // Only a raw terminal's input is counted; otherwise the test lets go of the
  // terminal, so that it can tell when nobody holds it any more.
  if (!raw) {
    close(slave_);
    slave_ = -1;
  }
}

Terminal::~Terminal() {
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    Wait();
  }
  for (int fd : {master_, slave_, pidfd_})
    if (fd >= 0) close(fd);
}

void Terminal::Type(const std::string& keys) {
  std::string_view rest = keys;
  while (!rest.empty()) {
    ssize_t n = write(master_, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void Terminal::Interrupt() { Type(std::string(1, interrupt_)); }

// Reads what is there; false when nothing came within `timeoutMs` or nobody
// holds the terminal any more.
bool Terminal::readSome(int timeoutMs) {
  if (closed_) return false;
  struct pollfd pfd = {master_, POLLIN, 0};
  if (poll(&pfd, 1, timeoutMs) != 1) return false;
  char buf[4096];
  ssize_t n = read(master_, buf, sizeof buf);
  if (n <= 0) {
    // EIO: every process that had the terminal open has closed it.
    if (n == 0 || errno != EINTR) closed_ = true;
    return false;
  }
  shown_.append(buf, static_cast<size_t>(n));
  for (ssize_t i = 0; i < n; ++i)
    if (buf[i] != '\r') output_.push_back(buf[i]);
  return true;
}

bool Terminal::WaitFor(const std::string& marker) {
  while (output_.find(marker) == std::string::npos && !closed_) {
    struct pollfd fds[2] = {{master_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    if (poll(fds, 2, patienceMs) <= 0) return false;
    if (fds[0].revents != 0) {
      readSome(0);
    } else if (fds[1].revents & POLLIN) {
      // Ended: whatever it wrote is in the terminal already.
      while (readSome(0)) {
      }
      break;
    }
  }
  return output_.find(marker) != std::string::npos;
}

int Terminal::Wait() {
  if (status_ >= 0) return status_;
  if (pid_ <= 0) return -1;
  for (;;) {
    struct pollfd fds[2] = {{closed_ ? -1 : master_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    if (poll(fds, 2, patienceMs) <= 0) kill(pid_, SIGKILL);
    if (fds[0].revents != 0) readSome(0);
    if (fds[1].revents & POLLIN) break;
  }
  while (readSome(0)) {
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

bool Terminal::WaitClosed() {
  while (!closed_)
    if (!readSome(patienceMs) && !closed_) return false;
  return true;
}

int Terminal::PendingInput() const {
  int n = -1;
  ioctl(slave_, FIONREAD, &n);
  return n;
}

std::string Terminal::State() const {
  int discipline = -1, exclusive = -1;
  ioctl(slave_, TIOCGETD, &discipline);
  ioctl(slave_, TIOCGEXCL, &exclusive);
  struct termios m {};
  tcgetattr(slave_, &m);
  std::ostringstream s;
  s << "discipline " << discipline << ", exclusive " << exclusive << ", foreground " << tcgetpgrp(master_) << ", modes "
    << std::hex << m.c_iflag << " " << m.c_oflag << " " << m.c_cflag << " " << m.c_lflag;
  for (cc_t c : m.c_cc) s << " " << static_cast<int>(c);
  return s.str();
}

}  // namespace harness
