// Starting a program: clone with a shared address space (as vfork does), set
// up the child's descriptors and signals, execve. posix_spawn cannot set a
// parent-death signal, and without one a child (tar, bwrap) would go on
// running after kestrune was killed.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sys/proc.h"

namespace sys {
namespace {

// One descriptor of ours and the number it must have in the child.
struct Placement {
  int from;
  int to;
  int temp;  // where the child keeps a copy while it rearranges
};

// Everything the child needs, prepared by the parent: between clone and
// execve the child shares our memory and may only make system calls.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  Placement* places;
  size_t placeCount;
  const int* keep;  // the placed numbers of 3 and above, ascending
  size_t keepCount;
  int tempBase;  // above every placed number
  bool newSession;
  pid_t parent;
  volatile int failure;  // the errno of the step that failed, 0 if none
};

// The child runs on a stack that AddressSanitizer knows nothing of; it must
// not instrument the code that runs there.
#define CHILD_CODE __attribute__((no_sanitize_address))

[[noreturn]] CHILD_CODE void childFail(ChildPlan* plan, int code) {
  plan->failure = code;
  _exit(127);
}

// Closes every descriptor from 3 up except the kept ones.
CHILD_CODE int closeAllBut(const int* keep, size_t count) {
  unsigned lo = 3;
  for (size_t i = 0; i < count; ++i) {
    auto k = static_cast<unsigned>(keep[i]);
    if (k > lo && ::close_range(lo, k - 1, 0) != 0) return errno;
    lo = k + 1;
  }
  return ::close_range(lo, ~0U, 0) != 0 ? errno : 0;
}

CHILD_CODE int childMain(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(plan, errno);
  // The parent may have died before the line above took effect.
  if (::getppid() != plan->parent) _exit(127);

  // Handlers of ours mean nothing in the new program and must not run on this
  // stack meanwhile; signals the caller of kestrune ignores stay ignored
  // (nohup, background jobs), as for any program a shell starts.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &old) != 0) continue;
    if (old.sa_handler == SIG_IGN || old.sa_handler == SIG_DFL) continue;
    struct sigaction def {};
    def.sa_handler = SIG_DFL;
    ::sigaction(sig, &def, nullptr);
  }

  // Copy every source out of the way first, so a source that is another
  // placement's target is not lost; dup2 then clears close-on-exec.
  for (size_t i = 0; i < plan->placeCount; ++i) {
    plan->places[i].temp = ::fcntl(plan->places[i].from, F_DUPFD_CLOEXEC, plan->tempBase);
    if (plan->places[i].temp < 0) childFail(plan, errno);
  }
  for (size_t i = 0; i < plan->placeCount; ++i)
    if (::dup2(plan->places[i].temp, plan->places[i].to) < 0) childFail(plan, errno);
  if (int err = closeAllBut(plan->keep, plan->keepCount); err != 0) childFail(plan, err);
  if (plan->newSession && ::setsid() < 0) childFail(plan, errno);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan->path, plan->argv, plan->envp);
  childFail(plan, errno);
}

// The child runs on a stack of its own while we wait for its execve.
constexpr size_t childStackSize = size_t{64} << 10;

}  // namespace

Result<pid_t> Spawn(const std::vector<std::string>& argv, Stdio stdio, const std::vector<Passed>& pass,
                    Session session) {
  if (argv.empty()) return Fail("exec: no command");
  auto program = LookPath(argv[0]);
  if (!program) return Fail(program.error());

  // Standard input is the null device unless given. Opened close-on-exec it
  // may land on 0 itself (when ours is closed); the placement below then
  // still hands it over.
  Fd devnull;
  if (stdio.in < 0) {
    devnull.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!devnull) return Fail(PathError("open", "/dev/null", errno));
    stdio.in = devnull.get();
  }
  // Output and error not given are ours, inherited as they are.
  std::vector<Placement> places;
  places.reserve(3 + pass.size());
  places.push_back({stdio.in, 0, -1});
  if (stdio.out >= 0) places.push_back({stdio.out, 1, -1});
  if (stdio.err >= 0) places.push_back({stdio.err, 2, -1});
  std::vector<int> keep;
  for (const Passed& p : pass) {
    places.push_back({p.fd, p.as, -1});
    if (p.as >= 3) keep.push_back(p.as);
  }
  std::ranges::sort(keep);
  keep.erase(std::ranges::unique(keep).begin(), keep.end());
  int tempBase = 3;
  for (const Placement& p : places) tempBase = std::max(tempBase, p.to + 1);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  void* stack = ::mmap(nullptr, childStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return Fail(PathError("fork/exec", *program, errno));
  ChildPlan plan{
      program->c_str(),        cargv.data(), environ, places.data(), places.size(), keep.data(), keep.size(), tempBase,
      session == Session::New, ::getpid(),   0};

  // No handler of ours may run in the child before it has reset them.
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid = ::clone(childMain, static_cast<char*>(stack) + childStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  int cloneErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::munmap(stack, childStackSize);

  if (pid < 0) return Fail(PathError("fork/exec", *program, cloneErr));
  if (plan.failure != 0) {
    (void)Wait(pid);
    return Fail(PathError("fork/exec", *program, plan.failure));
  }
  return pid;
}

}  // namespace sys
