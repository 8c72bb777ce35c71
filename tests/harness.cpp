/*
 * Runs programs for black-box tests and collects what they did. A batch run turns an Invocation
 * into argument and environment arrays, spawns the child on three pipes and returns both streams
 * with a shell-style status; the image and user helpers build on that or on system(). An
 * interactive run forks a child onto a pseudo-terminal, whose output gathers in the Terminal while
 * its waiting methods poll. A Fifo passes whole lines between a test and other processes.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "sys/fs.h"

extern char** environ;

namespace harness {

namespace {

// Tests start hundreds of invocations at once, each with three pipes; the
// usual soft limit of 1024 descriptors is too small for that.
const bool raisedDescriptorLimit = [] {
  // A process may raise its soft limit as far as the hard one without privilege, and the programs
  // it starts inherit the new value.
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  lim.rlim_cur = lim.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}();

}  // namespace

// An empty KESTRUNE_BIN counts as unset and gives the path compiled in.
std::string Binary() {
  const char* b = std::getenv("KESTRUNE_BIN");
  return b && *b ? b : KESTRUNE_BIN_DEFAULT;
}

namespace {

// PATH is taken from vars, else from env.path, else from the test itself: with path "/x" and no
// PATH in vars, the child gets PATH=/x.
std::vector<std::string> envStrings(const Env& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env.vars) out.push_back(k + "=" + v);
  if (!env.vars.count("PATH")) {
    const char* p = std::getenv("PATH");
    out.push_back("PATH=" + (env.path ? *env.path : std::string(p ? p : "")));
  }
  // Passed on even when vars is nearly bare, so that a binary built with sanitizers runs under the
  // same options as the test.
  if (const char* asan = std::getenv("ASAN_OPTIONS")) out.push_back(std::string("ASAN_OPTIONS=") + asan);
  if (const char* ubsan = std::getenv("UBSAN_OPTIONS")) out.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
  return out;
}

// Takes over fd and closes it. End of file comes only when every copy of the write end is closed,
// so a grandchild that keeps the stream open keeps this waiting.
void readAll(int fd, std::string* out) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0)
      out->append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR)
      break;
  }
  close(fd);
}

}  // namespace

Outcome Exec(const std::vector<std::string>& args) {
  Invocation inv;
  inv.args = args;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Split at the first '=' alone: "A=b=c" becomes A with the value "b=c". An entry without '='
    // is dropped.
    auto eq = kv.find('=');
    if (eq != std::string::npos) inv.env.vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return Exec(inv);
}

// Blocks until the child has ended and both its streams are closed. When the pipes or the spawn
// fail, the status stays -1 and err says why.
Outcome Exec(const Invocation& inv, const std::string& program) {
  std::vector<std::string> envs = envStrings(inv.env);
  std::vector<char*> envp;
  // The pointers lead into envs, which must therefore stay unchanged until the spawn.
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argvStrings{program.empty() ? Binary() : program};
  argvStrings.insert(argvStrings.end(), inv.args.begin(), inv.args.end());
  std::vector<char*> argv;
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of children that other threads start meanwhile; a stray
  // write end would hold off the end of file readAll waits for. The dup2 copies at 0, 1 and 2 do
  // survive the exec.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    Outcome failed;
    failed.err = std::string("pipe failed: ") + strerror(errno);
    return failed;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Done in the child before the exec, so a relative program path is looked up from cwd.
  if (!inv.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, inv.cwd.c_str());
  // In a session of its own, as in a batch job: whether the test runner has
  // a controlling terminal changes nothing (Terminal gives one on purpose).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid;
  // There is no PATH search here, so the program must be given as a path. An error comes back as
  // the result, not in errno.
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // With its own copies still open, the test would never see the end of out and err.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  Outcome o;
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    o.err = std::string("spawn failed: ") + strerror(rc);
    return o;
  }
  // Input, output and errors move at the same time: a child stuck on one full pipe while the test
  // served another would stall both.
  std::thread feeder([&] {
    // A child that ends without reading its input must not end the test by
    // SIGPIPE: blocked in this thread, the write fails with EPIPE instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::string_view data = inv.stdin;
    while (!data.empty()) {
      ssize_t n = write(in[1], data.data(), data.size());
      if (n <= 0) break;
      data.remove_prefix(static_cast<size_t>(n));
    }
    // Gives the child its end of input, at once when stdin is empty.
    close(in[1]);
  });
  std::thread errReader(readAll, err[0], &o.err);
  readAll(out[0], &o.out);
  // Both threads use locals of this function, so they must end before it returns.
  errReader.join();
  feeder.join();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

// Starts from an empty environment, so the child sees these two variables, PATH and the sanitizer
// options. HOME passes through home itself and resolves only once that directory exists.
Outcome Kestrune(const std::vector<std::string>& args, const std::string& home) {
  Invocation inv;
  inv.args = args;
  inv.env.vars["KESTRUNE_HOME"] = home;
  inv.env.vars["HOME"] = home + "/..";
  return Exec(inv);
}

// The script shares the test's own output streams; use ShOut to capture what it prints.
int Sh(const std::string& script) {
  int rc = std::system(script.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
}

// Returns standard output alone, with its trailing newline kept; the script's status and errors
// are dropped.
std::string ShOut(const std::string& script) {
  Invocation inv;
  inv.args = {"-c", script};
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) inv.env.vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return Exec(inv, "/bin/sh").out;
}

// Each ' closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'. An
// empty string becomes '' and so remains one argument.
std::string Q(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string PathWith(const std::string& dir) {
  const char* p = std::getenv("PATH");
  return dir + ":" + (p ? p : "");
}

// The file counts as written only when it ends in a newline, so a missing or half-written one
// gives false. The process is then probed up to 100 times, 0.05 s apart, about five seconds; one
// that has ended but is not reaped still answers kill -0.
bool EndsSoon(const std::string& pidFile) {
  std::string pid = ReadFile(pidFile);
  if (pid.empty() || pid.back() != '\n') return false;
  pid.pop_back();
  return Sh("for i in $(seq 100); do kill -0 " + pid + " 2>/dev/null || exit 0; sleep 0.05; done; exit 1") == 0;
}

void WriteFile(const std::string& path, const std::string& data, int mode) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  f.close();
  // Sets the exact mode whatever the umask, and also on a file that was there before.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

// A file that cannot be opened reads as empty, which EndsSoon relies on.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  // Does not follow links, so a dangling symbolic link exists too.
  return lstat(path.c_str(), &st) == 0;
}

std::string RootfsScript() {
  const char* s = std::getenv("KESTRUNE_ROOTFS_SCRIPT");
  return s && *s ? s : KESTRUNE_ROOTFS_SCRIPT_DEFAULT;
}

bool MakeBusyboxRootfs(const std::string& dir) {
  // Appended piece by piece: g++ 12 at -O3 warns of a false overlap when a
  // literal is put in front of a returned string.
  std::string script = "'";
  // Both paths stand in plain single quotes, so neither may contain one.
  script.append(RootfsScript()).append("' '").append(dir).append("'");
  return Sh(script) == 0;
}

bool MakeImage(const std::string& home, const std::string& name) {
  std::string dir = home + "/images/" + name;
  if (Sh("mkdir -p '" + dir + "'") != 0) return false;
  WriteFile(dir + "/image.json", "{}\n");
  return MakeBusyboxRootfs(dir + "/rootfs");
}

// The command becomes runuser -u USER -- env -i VARS sh -c SCRIPT PROGRAM ARGS. env -i drops what
// runuser would pass on, and the shell sets the mask and then execs, so the program replaces it
// and its status comes straight back.
Outcome ExecAs(const std::string& user, const std::string& umask, const Invocation& as, const std::string& program) {
  // Looked up once per process. The command substitution strips the newline, so a missing runuser
  // leaves an empty string.
  static const std::string runuser = ShOut("printf %s \"$(command -v runuser)\"");
  if (runuser.empty()) return Outcome{};
  Invocation inv;
  inv.cwd = as.cwd;
  inv.stdin = as.stdin;
  inv.args = {"-u", user, "--", "env", "-i"};
  for (const std::string& kv : envStrings(as.env)) inv.args.push_back(kv);
  inv.args.insert(inv.args.end(),
                  {"sh", "-c", "umask " + umask + " && exec \"$0\" \"$@\"", program.empty() ? Binary() : program});
  inv.args.insert(inv.args.end(), as.args.begin(), as.args.end());
  return Exec(inv, runuser);
}

std::string IsolationProbe() {
  // Must come before probe, whose initializer builds into it. A failed build is remembered as an
  // empty string and not tried again.
  static TempDir dir;
  static std::string probe = [] {
    const char* given = std::getenv("KESTRUNE_PROBE_SOURCE");
    std::string source = given && *given ? given : KESTRUNE_PROBE_SOURCE_DEFAULT;
    std::string out = dir / "isolation_probe";
    return Sh("gcc -O2 -static -o '" + out + "' '" + source + "'") == 0 ? out : "";
  }();
  return probe;
}

namespace {

// Long enough for a loaded machine; a test that waits this long has failed.
constexpr int patienceMs = 30000;

}  // namespace

Terminal::Terminal(const std::vector<std::string>& argv, const Env& env, bool raw) {
  // O_NOCTTY keeps a test runner that leads a session without a terminal from acquiring this one,
  // which the child has to claim.
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
  std::string name = ptsname(master_);
  slave_ = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) return;
  struct termios mode;
  tcgetattr(slave_, &mode);
  // Without ICANON input can be read before a line is complete, and without ECHO typed keys do not
  // show up in the output. ISIG is left alone, so the interrupt key can still raise a signal.
  if (raw) mode.c_lflag &= ~(ICANON | ECHO);
  interrupt_ = static_cast<char>(mode.c_cc[VINTR]);
  tcsetattr(slave_, TCSANOW, &mode);

  // Built before the fork so that the child need not allocate: in a process with several threads,
  // another one might have held the allocator's lock.
  std::vector<std::string> envs = envStrings(env);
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
    // Not close-on-exec: if tty were already 0, 1 or 2, dup2 onto itself would keep that flag and
    // the stream would vanish at the exec.
    int tty = open(name.c_str(), O_RDWR);
    // Only a session leader without a terminal can claim one, hence setsid first. Status 126 means
    // this failed, 127 that the exec did.
    if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(126);
    for (int fd = 0; fd < 3; ++fd) dup2(tty, fd);
    if (tty > 2) close(tty);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // Must go before the read, which would otherwise wait for the test's own write end.
  close(started[1]);
  char byte;
  // No byte is ever sent: the read returns 0 when the child execs or exits. A started program has
  // the terminal open by then, so the test can let go of its own slave side.
  while (read(started[0], &byte, 1) < 0 && errno == EINTR) {
  }
  close(started[0]);
  // Readable once the child ends, which lets one poll wait for both output and exit.
  if (pid_ > 0) pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  // Only a raw terminal's input is counted; otherwise the test lets go of the
  // terminal, so that it can tell when nobody holds it any more.
  if (!raw) {
    close(slave_);
    slave_ = -1;
  }
}

Terminal::~Terminal() {
  // A negative status_ means not reaped yet. A reaped child's pid may belong to another process by
  // now and must not be killed.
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

// The terminal itself turns the key into SIGINT for its foreground process group, as with a real
// key press.
void Terminal::Interrupt() { Type(std::string(1, interrupt_)); }

// Reads what is there; false when nothing came within `timeoutMs` or nobody
// holds the terminal any more.
bool Terminal::readSome(int timeoutMs) {
  if (closed_) return false;
  struct pollfd pfd = {master_, POLLIN, 0};
  // A hang-up counts as an event too; the read below then fails and marks the terminal closed.
  if (poll(&pfd, 1, timeoutMs) != 1) return false;
  char buf[4096];
  ssize_t n = read(master_, buf, sizeof buf);
  if (n <= 0) {
    // EIO: every process that had the terminal open has closed it.
    if (n == 0 || errno != EINTR) closed_ = true;
    return false;
  }
  // shown_ keeps the exact bytes, while output_ loses its carriage returns: "a\r\n" is stored
  // there as "a\n", so markers can use plain newlines.
  shown_.append(buf, static_cast<size_t>(n));
  for (ssize_t i = 0; i < n; ++i)
    if (buf[i] != '\r') output_.push_back(buf[i]);
  return true;
}

// Searches all output since the start, so a marker that came earlier gives true at once. The time
// limit starts again with each event.
bool Terminal::WaitFor(const std::string& marker) {
  while (output_.find(marker) == std::string::npos && !closed_) {
    struct pollfd fds[2] = {{master_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    if (poll(fds, 2, patienceMs) <= 0) return false;
    // Output goes first; the pidfd stays readable, so an exit is not missed.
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
  // A child can be reaped only once, so later calls return the stored status.
  if (status_ >= 0) return status_;
  if (pid_ <= 0) return -1;
  for (;;) {
    // A closed terminal would report its hang-up on every poll and make the loop spin; poll
    // ignores a negative descriptor.
    struct pollfd fds[2] = {{closed_ ? -1 : master_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    // After 30 s without an event the child is killed. The loop goes on until the pidfd reports
    // its end.
    if (poll(fds, 2, patienceMs) <= 0) kill(pid_, SIGKILL);
    // Unread output could fill the terminal's buffer and keep the child from ever ending.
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

// For a terminal that is not raw. On a raw one the test holds slave_ itself, so the end does not
// come and this gives false after patienceMs of silence.
bool Terminal::WaitClosed() {
  while (!closed_)
    if (!readSome(patienceMs) && !closed_) return false;
  return true;
}

// Counts bytes typed but not yet read by the program. Needs slave_, open only on a raw terminal;
// otherwise the result stays -1.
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
  // std::hex is still in force, so 127 prints as 7f. The cast is needed because cc_t would print
  // as a character.
  for (cc_t c : m.c_cc) s << " " << static_cast<int>(c);
  return s.str();
}

bool BwrapWorks() {
  // -1 is not tried yet, then 0 or 1. A real sandbox is started because the host may forbid user
  // namespaces even where bwrap is installed.
  static int works = -1;
  if (works < 0)
    works = Sh("bwrap --unshare-user --uid 0 --gid 0 --ro-bind / / --proc /proc --dev /dev true >/dev/null 2>&1") == 0;
  return works == 1;
}

Fifo::Fifo(std::string path) : path_(std::move(path)) {
  if (mkfifo(path_.c_str(), 0666) != 0 && errno != EEXIST) std::abort();
  chmod(path_.c_str(), 0666);  // for a sandbox that runs as another user
  // Opened for both directions, so on Linux the open does not wait for a peer and reads see no end
  // of file as writers come and go. It could also read back its own Send, so one Fifo suits one
  // direction.
  fd_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) std::abort();
}

Fifo::~Fifo() { close(fd_); }

// Bytes after the newline wait in pending_ for the next call: "a\nb" returns "a" and keeps "b". A
// partial line survives a timeout too.
std::optional<std::string> Fifo::ReadLine(int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    // Worked out anew each round, so that pieces of a line do not extend the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n > 0) pending_.append(buf, static_cast<size_t>(n));
  }
}

void Fifo::Send(const std::string& line) {
  std::string data = line + "\n";
  if (write(fd_, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
}

}  // namespace harness
