#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  lim.rlim_cur = lim.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}();

}  // namespace

std::string Binary() {
  const char* b = std::getenv("KESTRUNE_BIN");
  return b && *b ? b : KESTRUNE_BIN_DEFAULT;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kestrune-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Tests may leave read-only directories behind.
  Sh("chmod -R u+rwX '" + path_ + "' 2>/dev/null");
  (void)sys::RemoveAll(path_);
}

namespace {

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
    auto eq = kv.find('=');
    if (eq != std::string::npos) inv.env.vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return Exec(inv);
}

Outcome Exec(const Invocation& inv, const std::string& program) {
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : inv.env.vars) envStrings.push_back(k + "=" + v);
  if (!inv.env.vars.count("PATH")) {
    const char* p = std::getenv("PATH");
    envStrings.push_back("PATH=" + (inv.env.path ? *inv.env.path : std::string(p ? p : "")));
  }
  if (const char* asan = std::getenv("ASAN_OPTIONS")) envStrings.push_back(std::string("ASAN_OPTIONS=") + asan);
  if (const char* ubsan = std::getenv("UBSAN_OPTIONS")) envStrings.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argvStrings{program.empty() ? Binary() : program};
  argvStrings.insert(argvStrings.end(), inv.args.begin(), inv.args.end());
  std::vector<char*> argv;
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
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
  if (!inv.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, inv.cwd.c_str());
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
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
  std::thread feeder([&] {
    std::string_view data = inv.stdin;
    while (!data.empty()) {
      ssize_t n = write(in[1], data.data(), data.size());
      if (n <= 0) break;
      data.remove_prefix(static_cast<size_t>(n));
    }
    close(in[1]);
  });
  std::thread errReader(readAll, err[0], &o.err);
  readAll(out[0], &o.out);
  errReader.join();
  feeder.join();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

Outcome Kestrune(const std::vector<std::string>& args, const std::string& home) {
  Invocation inv;
  inv.args = args;
  inv.env.vars["KESTRUNE_HOME"] = home;
  inv.env.vars["HOME"] = home + "/..";
  return Exec(inv);
}

int Sh(const std::string& script) {
  int rc = std::system(script.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
}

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

void WriteFile(const std::string& path, const std::string& data, int mode) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  f.close();
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st;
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
  script.append(RootfsScript()).append("' '").append(dir).append("'");
  return Sh(script) == 0;
}

bool MakeImage(const std::string& home, const std::string& name) {
  std::string dir = home + "/images/" + name;
  if (Sh("mkdir -p '" + dir + "'") != 0) return false;
  WriteFile(dir + "/image.json", "{}\n");
  return MakeBusyboxRootfs(dir + "/rootfs");
}

bool BwrapWorks() {
  static int works = -1;
  if (works < 0)
    works = Sh("bwrap --unshare-user --uid 0 --gid 0 --ro-bind / / --proc /proc --dev /dev true >/dev/null 2>&1") == 0;
  return works == 1;
}

Fifo::Fifo(std::string path) : path_(std::move(path)) {
  if (mkfifo(path_.c_str(), 0666) != 0 && errno != EEXIST) std::abort();
  chmod(path_.c_str(), 0666);  // for a sandbox that runs as another user
  fd_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) std::abort();
}

Fifo::~Fifo() { close(fd_); }

std::optional<std::string> Fifo::ReadLine(int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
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
