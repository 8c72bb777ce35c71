// The part of the plugin that runs in slurmstepd around the sandbox. It does
// as little as it can there: the sandbox is built by the kestrune binary,
// started as the job's user with every id set to the user's (real, effective
// and saved, so that no way back to root is left), and a death signal tied
// to slurmstepd; it writes its report to a file, closes a pipe once it has,
// and keeps the sandbox until the other pipe ends (cli/step.cpp). Each task
// waits for the end of that pipe, reads the report and joins the sandbox's
// namespaces, as the job's user: slurmstepd itself never waits for the
// helper, which may take long (an import) or never be done.
#include "spank/sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/nsfs.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace spank {
namespace {

// The run's filter, as the engine's build makes it (cmake/seccomp.cmake):
// bytes, not a header of the engine, which the plugin does not link.
alignas(struct sock_filter) constexpr unsigned char filterProgram[] = {
#include "seccomp_filter.inc"
};
static_assert(sizeof filterProgram % sizeof(struct sock_filter) == 0);

// The helper's descriptors (cli/step.cpp).
constexpr int reportFd = 3;
constexpr int controlFd = 4;
constexpr int reportedFd = 5;

// The helper's report is small: the sandbox's environment, from an image
// whose configuration load bounds. More is not taken into slurmstepd.
constexpr size_t maxReport = size_t{4} << 20;

std::string reason(int err) { return std::strerror(err); }

// `fd` moved to 10 or above, close-on-exec, so that the child's dup2 onto
// its low numbers never meets one of them.
int high(int fd) {
  if (fd < 0) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

// What the forked child reports when it fails, as the helper would.
struct ChildErrors {
  std::string notUser;  // the ids could not be the user's
  std::string notRun;   // the helper could not be run
};

// In the forked child: become the user for good, then run the helper. Only
// system calls from here on.
[[noreturn]] void execHelper(const Owner& owner, const ChildErrors& errors, int devNull, int reportFile,
                             int reportedWrite, int controlRead, pid_t parent, int maxFd, const char* path,
                             char* const* argv, char* const* envp) {
  auto fail = [&](const std::string& report) {
    (void)!::write(reportFile, report.data(), report.size());
    ::_exit(126);
  };
  // slurmstepd has dropped to the user only as far as it can come back.
  if (::geteuid() == 0 && ::setgroups(owner.groups.size(), owner.groups.data()) != 0) fail(errors.notUser);
  if (::setresgid(owner.gid, owner.gid, owner.gid) != 0 || ::setresuid(owner.uid, owner.uid, owner.uid) != 0)
    fail(errors.notUser);
  uid_t r, e, s;
  if (::getresuid(&r, &e, &s) != 0 || r != owner.uid || e != owner.uid || s != owner.uid) fail(errors.notUser);
  if (owner.uid != 0 && ::setuid(0) == 0) fail(errors.notUser);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || ::getppid() != parent) ::_exit(126);
  if (::dup2(devNull, 0) < 0 || ::dup2(devNull, 1) < 0 || ::dup2(devNull, 2) < 0 || ::dup2(reportFile, reportFd) < 0 ||
      ::dup2(controlRead, controlFd) < 0 || ::dup2(reportedWrite, reportedFd) < 0)
    ::_exit(126);
  if (::syscall(SYS_close_range, reportedFd + 1, ~0U, 0) != 0)
    for (int fd = reportedFd + 1; fd < maxFd; ++fd) (void)::close(fd);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) (void)::signal(sig, SIG_DFL);
  ::execve(path, argv, envp);
  (void)!::write(reportFd, errors.notRun.data(), errors.notRun.size());
  ::_exit(127);
}

// The fields of the helper's report, each ended by a NUL.
std::vector<std::string> fieldsOf(const std::string& report) {
  std::vector<std::string> fields;
  for (size_t at = 0; at < report.size();) {
    size_t end = report.find('\0', at);
    if (end == std::string::npos) break;
    fields.push_back(report.substr(at, end - at));
    at = end + 1;
  }
  return fields;
}

bool decimal(const std::string& text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool sameFile(int a, int b) {
  struct stat sa, sb;
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Takes every capability a joined namespace gave: none is left for the
// command, whatever its uid inside.
std::optional<std::string> dropPrivileges() {
  for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap)
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return "prctl(PR_CAPBSET_DROP): " + reason(errno);
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capset, &header, data) != 0) return "capset: " + reason(errno);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return "prctl(PR_SET_NO_NEW_PRIVS): " + reason(errno);
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filterProgram / sizeof(struct sock_filter)),
                               reinterpret_cast<struct sock_filter*>(const_cast<unsigned char*>(filterProgram))};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0)
    return "the system-call filter: " + reason(errno);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Sandbox::Start(const std::string& kestrune, const Owner& owner, const StepOptions& options,
                                          const std::vector<OwnPath>& own, const char* const* env) {
  // Everything the child needs, made before the fork.
  std::vector<std::string> args = {kestrune, "__spank-step"};
  std::vector<std::string> tmpfs;
  for (const OwnPath& p : own) {
    if (!p.under.empty() && std::find(tmpfs.begin(), tmpfs.end(), p.under) == tmpfs.end()) {
      args.insert(args.end(), {"--tmpfs", p.under});
      tmpfs.push_back(p.under);
    }
    args.insert(args.end(), {p.readOnly ? "--ro-bind" : "--bind", p.path});
  }
  for (const std::string& m : options.mounts) args.insert(args.end(), {"-v", m});
  if (!options.workdir.empty()) args.insert(args.end(), {"-w", options.workdir});
  args.push_back(options.image);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto errorReport = [](const std::string& message) { return std::string("error") + '\0' + message + '\0'; };
  const ChildErrors errors = {errorReport("cannot become the job's user"), errorReport("cannot run " + kestrune)};
  program_ = kestrune;

  report_ = high(::memfd_create("kestrune-report", MFD_CLOEXEC));
  if (report_ < 0) return "memfd_create: " + reason(errno);
  int reported[2], control[2];
  if (::pipe2(reported, O_CLOEXEC) != 0) return "pipe: " + reason(errno);
  if (::pipe2(control, O_CLOEXEC) != 0) {
    ::close(reported[0]);
    ::close(reported[1]);
    return "pipe: " + reason(errno);
  }
  for (int* fd : {&reported[0], &reported[1], &control[0], &control[1]}) *fd = high(*fd);
  int devNull = high(::open("/dev/null", O_RDWR | O_CLOEXEC));
  const pid_t parent = ::getpid();
  // Where a kernel without close_range leaves the child to close slurmstepd's
  // descriptors one by one.
  struct rlimit files = {};
  const int maxFd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < (rlim_t{1} << 20)
                        ? static_cast<int>(files.rlim_cur)
                        : 1 << 20;
  pid_t pid = devNull < 0 ? -1 : ::fork();
  if (pid == 0)
    execHelper(owner, errors, devNull, report_, reported[1], control[0], parent, maxFd, kestrune.c_str(), argv.data(),
               const_cast<char* const*>(env));
  const int forkErr = errno;
  ::close(reported[1]);
  ::close(control[0]);
  if (devNull >= 0) ::close(devNull);
  reported_ = reported[0];
  control_ = control[1];
  if (pid < 0) return "fork: " + reason(forkErr);
  helper_ = pid;
  helperFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return std::nullopt;
}

std::optional<std::string> Sandbox::Await() {
  // The helper, and only it, holds the other end until its report is written.
  for (;;) {
    struct pollfd done = {reported_, POLLIN, 0};
    if (::poll(&done, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return "poll: " + reason(errno);
    }
    char buffer[64];
    ssize_t n = ::read(reported_, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return "read: " + reason(errno);
  }
  struct stat written;
  if (::fstat(report_, &written) != 0) return "fstat: " + reason(errno);
  if (static_cast<size_t>(written.st_size) > maxReport) return program_ + " reported more than 4 MiB";
  std::string text(static_cast<size_t>(written.st_size), '\0');
  for (size_t at = 0; at < text.size();) {
    ssize_t n = ::pread(report_, text.data() + at, text.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      text.resize(at);
      break;
    }
    at += static_cast<size_t>(n);
  }
  std::vector<std::string> fields = fieldsOf(text);
  if (fields.size() == 2 && fields[0] == "error") return fields[1];
  if (fields.size() < 4 || fields[0] != "ok" || !decimal(fields[1]) || !decimal(fields[2]))
    return program_ + " ended without setting up the sandbox";
  const std::string proc = "/proc/" + fields[1] + "/ns/";
  int holderUser = ::open((proc + "user").c_str(), O_RDONLY | O_CLOEXEC);
  mntns_ = ::open((proc + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
  if (holderUser < 0 || mntns_ < 0) {
    const int err = errno;
    if (holderUser >= 0) ::close(holderUser);
    return "cannot open the sandbox's namespaces: " + reason(err);
  }
  userns_ = ::ioctl(mntns_, NS_GET_USERNS);
  if (userns_ < 0) {
    ::close(holderUser);
    return "cannot find the owner of the sandbox's mount namespace: " + reason(errno);
  }
  (void)::fcntl(userns_, F_SETFD, FD_CLOEXEC);
  // The holder is no child of the helper's by now: its ID could be another
  // process's if it had died since the report.
  struct stat opened;
  if (::fstat(mntns_, &opened) != 0 || std::to_string(opened.st_ino) != fields[2]) {
    ::close(holderUser);
    return "the sandbox ended before the step could join it";
  }
  if (sameFile(userns_, holderUser))
    ::close(holderUser);
  else
    innerns_ = holderUser;
  workdir_ = fields[3];
  for (size_t i = 4; i < fields.size(); ++i) {
    size_t eq = fields[i].find('=');
    if (eq != std::string::npos && eq > 0) env_.emplace_back(fields[i].substr(0, eq), fields[i].substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<std::string> Sandbox::Join() const {
  // The user namespace first: only in it may the mount namespace be joined.
  if (::setns(userns_, CLONE_NEWUSER) != 0) return "cannot join the sandbox's user namespace: " + reason(errno);
  if (::setns(mntns_, CLONE_NEWNS) != 0) return "cannot join the sandbox's mount namespace: " + reason(errno);
  if (innerns_ >= 0 && ::setns(innerns_, CLONE_NEWUSER) != 0)
    return "cannot join the sandbox's user namespace: " + reason(errno);
  for (int fd : {userns_, mntns_, innerns_})
    if (fd >= 0) ::close(fd);
  if (::chdir(workdir_.c_str()) != 0) return "cannot enter the working directory " + workdir_ + ": " + reason(errno);
  return dropPrivileges();
}

void Sandbox::End() {
  for (int* fd : {&userns_, &mntns_, &innerns_, &report_, &reported_}) closeFd(*fd);
  // The helper ends the sandbox once its pipe ends; SIGKILL if it takes long.
  closeFd(control_);
  if (helper_ <= 0) return;
  helper_ = -1;
  // Without a process descriptor nothing is signalled: the helper's PID
  // may be another process's by now. The helper then ends by itself, and
  // its death signal ends it with slurmstepd at the latest.
  if (helperFd_ < 0) return;
  struct pollfd ended = {helperFd_, POLLIN, 0};
  if (::poll(&ended, 1, 3000) == 0) (void)::syscall(SYS_pidfd_send_signal, helperFd_, SIGKILL, nullptr, 0);
  siginfo_t info = {};
  (void)::waitid(P_PIDFD, static_cast<id_t>(helperFd_), &info, WEXITED);
  closeFd(helperFd_);
}

}  // namespace spank
