/*
 * Starts a program with posix_spawn, feeds its standard input and gathers both output streams and
 * the status into an Outcome. The public functions differ in how they choose the program's path,
 * its argv[0] and its environment; those that start something fill an Invocation and end in the
 * file-local spawn, which has EnvStrings turn the Env into the child's environment. When the pipes
 * or the spawn itself fail, the status stays at its initial -1 and err holds the reason, so a
 * caller can tell this from a program that ran and failed.
 */
#include "harness/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "sys/proc.h"

extern char** environ;

namespace harness {

namespace {

// Tests start hundreds of invocations at once, each with three pipes; the
// usual soft limit of 1024 descriptors is too small for that.
const bool raisedDescriptorLimit = [] {
  // Lifting the soft limit up to the hard one needs no privilege. As the initializer of a
  // namespace-scope constant this runs during static initialization, and children started later
  // inherit the raised limit.
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  lim.rlim_cur = lim.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}();

// Reads until end of file, which comes only when every copy of the pipe's write end is closed, so
// a background process that kept the child's output open holds this up too. Takes over `fd` and
// closes it.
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

// The program at `path`, named `name` in its argv[0].
Outcome spawn(const Invocation& inv, const std::string& path, const std::string& name);

}  // namespace

std::string Binary() {
  const char* b = std::getenv("KESTRUNE_BIN");
  return b && *b ? b : KESTRUNE_BIN_DEFAULT;
}

Env StoreEnv(const std::string& store, const std::string& home) {
  return Env{.vars = {{"KESTRUNE_HOME", store}, {"HOME", home}}, .path = std::nullopt};
}

Env OwnEnv() {
  Env env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Splits at the first '=', so "A=b=c" gives A the value "b=c". PATH lands in `vars` like the
    // rest, which makes EnvStrings leave `path` out of account.
    if (eq != std::string::npos) env.vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

std::vector<std::string> EnvStrings(const Env& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env.vars) out.push_back(k + "=" + v);
  // A PATH in `vars` wins over `path`, and `path` wins over the test's own.
  if (!env.vars.count("PATH")) {
    const char* p = std::getenv("PATH");
    out.push_back("PATH=" + (env.path ? *env.path : std::string(p ? p : "")));
  }
  if (const char* asan = std::getenv("ASAN_OPTIONS")) out.push_back(std::string("ASAN_OPTIONS=") + asan);
  if (const char* ubsan = std::getenv("UBSAN_OPTIONS")) out.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
  return out;
}

Outcome Exec(const std::vector<std::string>& args) {
  Invocation inv;
  inv.args = args;
  inv.env = OwnEnv();
  return Exec(inv);
}

Outcome Run(const std::string& program, const std::vector<std::string>& args, const std::string& stdin) {
  Invocation inv;
  inv.args = args;
  inv.env = OwnEnv();
  inv.stdin = stdin;
  if (program.find('/') != std::string::npos) return Exec(inv, program);
  auto found = sys::LookPath(program);
  // No process is started here; 127 is the status a shell gives for a command it cannot find.
  if (!found) return Outcome{.out = "", .err = program + ": not found on PATH", .status = 127};
  // As a shell runs it: found through PATH, named as it was asked for.
  return spawn(inv, *found, program);
}

Outcome Exec(const Invocation& inv, const std::string& program) {
  const std::string path = program.empty() ? Binary() : program;
  return spawn(inv, path, path);
}

namespace {

Outcome spawn(const Invocation& inv, const std::string& path, const std::string& name) {
  std::vector<std::string> envs = EnvStrings(inv.env);
  std::vector<char*> envp;
  // These pointers lead into the strings of `envs`, as those of argv do into `argvStrings`, so
  // neither vector may change before posix_spawn returns.
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argvStrings{name};
  argvStrings.insert(argvStrings.end(), inv.args.begin(), inv.args.end());
  std::vector<char*> argv;
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Close-on-exec matters because tests spawn in parallel: a write end leaked into another child
  // would keep this one's reader from seeing end of file. The dup2 actions below make descriptors
  // 0, 1 and 2 without that flag.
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
  // File actions run before the exec, so a relative `path` is resolved from this directory.
  if (!inv.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, inv.cwd.c_str());
  // In a session of its own, as in a batch job: whether the test runner has
  // a controlling terminal changes nothing (Terminal gives one on purpose).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop the child's ends: while it held out[1] or err[1] itself, the reads below
  // would never end.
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
  // Input, output and errors are served at the same time, two by threads and one here. Done one
  // after another, a child blocked on a full pipe and a parent blocked on a different one could
  // wait for each other forever.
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
    close(in[1]);
  });
  std::thread errReader(readAll, err[0], &o.err);
  readAll(out[0], &o.out);
  errReader.join();
  feeder.join();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

}  // namespace

Outcome Kestrune(const std::vector<std::string>& args, const std::string& home) {
  Invocation inv;
  inv.args = args;
  inv.env.vars["KESTRUNE_HOME"] = home;
  inv.env.vars["HOME"] = home + "/..";
  return Exec(inv);
}

Outcome ExecAs(const std::string& user, const std::string& umask, const Invocation& as, const std::string& program) {
  static const std::string runuser = sys::LookPath("runuser").value_or("");
  if (runuser.empty()) return Outcome{};
  Invocation inv;
  inv.cwd = as.cwd;
  inv.stdin = as.stdin;
  // `env -i` clears what runuser hands on and then sets exactly the strings listed after it, PATH
  // among them, through which it finds sh. `umask` becomes part of the shell's command text, so it
  // must be a plain mask such as 022, whereas the program and its arguments are never parsed by
  // the shell.
  inv.args = {"-u", user, "--", "env", "-i"};
  for (const std::string& kv : EnvStrings(as.env)) inv.args.push_back(kv);
  // A shell for the mask alone: the program and its arguments pass as "$0" "$@".
  inv.args.insert(inv.args.end(),
                  {"sh", "-c", "umask " + umask + " && exec \"$0\" \"$@\"", program.empty() ? Binary() : program});
  inv.args.insert(inv.args.end(), as.args.begin(), as.args.end());
  return Exec(inv, runuser);
}

::testing::AssertionResult Succeeds(const std::string& program, const std::vector<std::string>& args,
                                    const std::string& cwd) {
  std::string found = program.find('/') != std::string::npos ? program : Found(program);
  if (found.empty()) return ::testing::AssertionFailure() << program << ": not found on PATH";
  Invocation inv;
  inv.args = args;
  inv.env = OwnEnv();
  inv.cwd = cwd;
  Outcome o = spawn(inv, found, program);
  if (o.status == 0) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failed = ::testing::AssertionFailure() << program;
  for (const std::string& a : args) failed << " " << a;
  return failed << ": status " << o.status << ": " << o.err;
}

std::string SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    // For a last line without a newline, the index of the final character stands in for the
    // newline's, so the substr below takes the rest of the text and the loop ends.
    if (nl == std::string::npos) nl = text.size() - 1;
    lines.push_back(text.substr(at, nl + 1 - at));
    at = nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  std::string sorted;
  for (const std::string& line : lines) sorted += line;
  return sorted;
}

std::string Found(const std::string& program) { return sys::LookPath(program).value_or(""); }

std::string PathWith(const std::string& dir) {
  const char* p = std::getenv("PATH");
  return dir + ":" + (p ? p : "");
}

}  // namespace harness
