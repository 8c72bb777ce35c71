// Waiting for a supervised bwrap: one poll loop, on the one thread, copies
// the private terminals' output to the user's and passes on the signals that
// reach us, until bwrap has ended and everything its sandbox wrote has been
// copied. No thread is needed: while the output waits to be copied, the
// command waits for room in its terminal, as it would at a slow terminal.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "engine/terminal.h"
#include "sys/proctree.h"

namespace engine {
namespace {

// What we do with a signal that reaches us.
enum class Take {
  Default,  // not taken: its default action, as ever
  Pass,     // passed on to the command's process group
  // Passed on with SIGSTOP after it: the command's process group has no
  // parent in its session, which makes it orphaned, and the kernel discards
  // a SIGTSTP that would stop it there. Then we stop too, so that the shell
  // sees the job stopped and `fg` continues both.
  PassAndStop,
  // Passed on once we are in the foreground of the terminal that -i hands
  // the sandbox (at once without one): in the background the sandbox stays
  // stopped, and so do we (SIGTTIN), as a job that reads its terminal.
  Continue,
  Note,   // with -t the terminal sent it to the command and bwrap as well; we only outlive it
  Child,  // bwrap may have ended
};

struct Handling {
  int sig;
  Take detached;    // the sandbox in sessions of its own
  Take handedOver;  // -t: the sandbox in our process group, on the user's terminal
  bool ends;        // when it ended the command, we end by it too
};

constexpr Handling handlings[] = {
    {SIGCHLD, Take::Child, Take::Child, false},      {SIGINT, Take::Pass, Take::Note, true},
    {SIGQUIT, Take::Pass, Take::Note, true},         {SIGHUP, Take::Pass, Take::Default, true},
    {SIGTERM, Take::Pass, Take::Default, true},      {SIGTSTP, Take::PassAndStop, Take::Default, false},
    {SIGCONT, Take::Continue, Take::Default, false}, {SIGUSR1, Take::Pass, Take::Default, false},
    {SIGUSR2, Take::Pass, Take::Default, false},
};

Take takeOf(const TerminalPlan& plan, int sig) {
  for (const Handling& h : handlings)
    if (h.sig == sig) return plan.detached ? h.detached : h.handedOver;
  return Take::Default;
}

bool ends(int sig) {
  for (const Handling& h : handlings)
    if (h.sig == sig) return h.ends;
  return false;
}

// Writes all of `data` to `fd`; false when that terminal is gone.
bool writeOut(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      struct pollfd p = {fd, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

class Supervisor {
 public:
  Supervisor(pid_t bwrap, TerminalPlan& plan, sys::SignalQueue& signals, sys::Fd status, StartWatch& start)
      : bwrap_(bwrap), plan_(plan), signals_(signals), status_(std::move(status)), start_(start) {
    copies_.resize(plan.relays.size());
    // Readable when bwrap has ended. SIGCHLD says so too, but a thread of
    // ours that does not block it (in a test) may take that.
    exit_ = sys::ExitWatch(bwrap);
  }

  sys::Result<Ended> Run() {
    while (!ended_) {
      std::array<int, 2> started = start_.Reading();
      std::vector<struct pollfd> fds = {{signals_.fd(), POLLIN, 0},
                                        {status_.get(), POLLIN, 0},
                                        {exit_.get(), POLLIN, 0},
                                        {started[0], POLLIN, 0},
                                        {started[1], POLLIN, 0}};
      for (size_t i = 0; i < copies_.size(); ++i)
        fds.push_back({copies_[i].open ? plan_.relays[i].master.get() : -1, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
        return sys::Fail(sys::Error("poll: " + sys::Reason(errno), errno));
      if (fds[1].revents != 0) readStatus();
      for (size_t i = 3; i < 5; ++i)
        if (fds[i].revents != 0) start_.ReadSome(fds[i].fd);
      for (size_t i = 0; i < copies_.size(); ++i)
        if (fds[5 + i].revents != 0) copy(i);
      if (fds[0].revents != 0)
        while (int sig = signals_.Next()) take(sig);
      if (std::exchange(continued_, false)) take(SIGCONT);
      if (fds[2].revents != 0) take(SIGCHLD);
    }
    // Everything the sandbox wrote is in its terminals by now: its
    // processes are gone once bwrap is. Nobody is waited for who might still
    // hold an end elsewhere.
    for (size_t i = 0; i < copies_.size(); ++i)
      while (copy(i)) {
      }
    Ended e{waitStatus_, 0};
    for (int sig : received_) {
      bool byIt = WIFSIGNALED(waitStatus_) ? WTERMSIG(waitStatus_) == sig
                                           : WIFEXITED(waitStatus_) && WEXITSTATUS(waitStatus_) == 128 + sig;
      if (byIt) e.endBy = sig;
    }
    return e;
  }

 private:
  struct Copy {
    bool open = true;  // some process still holds the slave end
    bool sink = true;  // the user's terminal still takes output
  };

  // Passes on what the private terminal holds, each piece as it is read: a
  // terminal gives a few KiB per read, and while the user's terminal takes
  // one piece the command goes on writing the next, where gathering pieces
  // first would leave each side waiting for the other in turn. Up to a
  // round's worth at a time, so that signals wait no longer; true when
  // stopped by that bound, so more may wait.
  bool copy(size_t i) {
    Copy& c = copies_[i];
    if (!c.open) return false;
    for (size_t passed = 0; passed < copyRound;) {
      ssize_t n = ::read(plan_.relays[i].master.get(), buf_.data(), buf_.size());
      if (n > 0) {
        if (c.sink) c.sink = writeOut(plan_.relays[i].to, std::string_view(buf_.data(), static_cast<size_t>(n)));
        passed += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // EAGAIN: nothing more for now; EIO: no process holds the slave end.
        if (n == 0 || errno != EAGAIN) c.open = false;
        return false;
      }
    }
    return true;
  }

  void readStatus() {
    char chunk[512];
    ssize_t n = ::read(status_.get(), chunk, sizeof chunk);
    if (n <= 0) {
      if (n == 0 || errno != EINTR) status_.reset();
      return;
    }
    if (sandbox_ > 0 || record_.size() > 4096) return;
    record_.append(chunk, static_cast<size_t>(n));
    sandbox_ = sandboxPid(record_);
    if (sandbox_ > 0)
      for (int sig : pending_) (void)::kill(-sandbox_, sig);
  }

  void pass(int sig) {
    if (sandbox_ > 0)
      (void)::kill(-sandbox_, sig);
    else
      pending_.push_back(sig);
  }

  void take(int sig) {
    Take t = takeOf(plan_, sig);
    if (ends(sig) && t != Take::Default) received_.push_back(sig);
    switch (t) {
      case Take::Child: {
        int st = 0;
        if (::waitpid(bwrap_, &st, WNOHANG) == bwrap_) {
          waitStatus_ = st;
          ended_ = true;
        }
        break;
      }
      case Take::Pass: pass(sig); break;
      case Take::PassAndStop:
        pass(sig);
        pass(SIGSTOP);
        stopReaders();
        sys::ActAsDefault(sig);
        break;
      case Take::Continue:
        // A signal that is to end the command must reach it, stopped or not.
        if (plan_.input >= 0 && received_.empty() && !sys::InForeground(plan_.input)) {
          pass(SIGSTOP);
          stopReaders();
          // Continued again: asked anew once what came meanwhile is seen.
          // Where the terminal refuses us its input instead, nobody will
          // continue us there, and the sandbox goes on as it was.
          if (sys::StopAsBackgroundReader(plan_.input) == sys::Stopped::Continued) {
            continued_ = true;
            break;
          }
        }
        pass(SIGCONT);
        continueReaders();
        break;
      case Take::Note:
      case Take::Default: break;
    }
  }

  // Where -i hands the sandbox our terminal, every process of the sandbox
  // holds it, not only the command's process group: one that left the
  // group (setsid) would go on reading what is typed for the shell once we
  // are stopped. Each is stopped, over again until no new one turns up (a
  // stopped process starts none), and noted to be continued with the rest.
  void stopReaders() {
    if (plan_.input < 0) return;
    for (int round = 0; round < 100; ++round) {
      bool more = false;
      for (const sys::Descendant& d : sys::Descendants(bwrap_)) {
        if (d.stopped || std::find(stoppedByUs_.begin(), stoppedByUs_.end(), d.pid) != stoppedByUs_.end()) continue;
        if (::kill(d.pid, SIGSTOP) == 0) stoppedByUs_.push_back(d.pid);
        more = true;
      }
      if (!more) return;
    }
  }

  // Continues the processes stopReaders stopped that are still the sandbox's.
  void continueReaders() {
    if (stoppedByUs_.empty()) return;
    for (const sys::Descendant& d : sys::Descendants(bwrap_))
      if (std::find(stoppedByUs_.begin(), stoppedByUs_.end(), d.pid) != stoppedByUs_.end())
        (void)::kill(d.pid, SIGCONT);
    stoppedByUs_.clear();
  }

  pid_t bwrap_;
  TerminalPlan& plan_;
  sys::SignalQueue& signals_;
  sys::Fd status_, exit_;
  StartWatch& start_;
  std::string record_;
  pid_t sandbox_ = -1;
  std::vector<int> pending_, received_;
  std::vector<pid_t> stoppedByUs_;
  std::vector<Copy> copies_;
  static constexpr size_t copyRound = size_t{1} << 20;
  std::array<char, size_t{64} << 10> buf_{};
  bool ended_ = false;
  bool continued_ = false;  // a SIGCONT that StopAsBackgroundReader took
  int waitStatus_ = 0;
};

}  // namespace

sys::Result<sys::SignalQueue> takeSignals(const TerminalPlan& plan) {
  std::vector<int> taken;
  for (const Handling& h : handlings)
    if ((plan.detached ? h.detached : h.handedOver) != Take::Default) taken.push_back(h.sig);
  return sys::SignalQueue::Start(taken);
}

sys::Result<Ended> supervise(pid_t bwrap, TerminalPlan& plan, sys::SignalQueue& signals, sys::Fd status,
                             StartWatch& start) {
  return Supervisor(bwrap, plan, signals, std::move(status), start).Run();
}

pid_t sandboxPid(std::string_view record) {
  constexpr std::string_view key = "\"child-pid\"";
  size_t at = record.find(key);
  if (at == std::string_view::npos) return -1;
  std::string_view rest = record.substr(at + key.size());
  while (!rest.empty() && (rest[0] == ' ' || rest[0] == ':' || rest[0] == '\n')) rest.remove_prefix(1);
  pid_t pid = -1;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  // A number cut off at the end of what has come so far is not yet the number.
  if (ec != std::errc() || end == rest.data() + rest.size() || pid <= 0) return -1;
  return pid;
}

}  // namespace engine
