// The sandbox of a Slurm job step (engine.h): bwrap builds it as for a run,
// with the differences that let the step's tasks join it from outside, and
// starts the holder (hold/hold.cpp) in it, whose namespaces they join.
//
// Descriptors, as bwrap and the holder get them: 0 the holder's pipe, which
// we keep the write end of; 4 the holder itself, run as /proc/self/fd/4; 6
// the holder's "S" once the sandbox is set up; 7 bwrap's status record,
// which names the holder's process.
//
// Once the holder runs, bwrap's own process, which would only wait for it,
// is ended: it stays in the host's root, where a task of the step, which
// shares the host's PIDs, could reach it through /proc. The holder is then
// followed by a process descriptor, and ends at the end of its pipe: when
// End closes it, or when we die.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "engine/internal.h"
#include "engine/start_watch.h"
#include "engine/terminal.h"
#include "sys/format.h"
#include "sys/text.h"

namespace engine {
namespace {

constexpr unsigned char holdProgram[] = {
#include "engine/hold_program.inc"
};

constexpr int holdStatusFd = 6;

// The /dev/shm that the node's tasks share.
constexpr std::string_view sharedMemory = "/dev/shm";

sys::Result<sys::Fd> holdFile() {
  constexpr unsigned execFlag = 0x10;  // MFD_EXEC, which older kernels refuse
  sys::Fd fd(::memfd_create("kestrune-hold", MFD_CLOEXEC | MFD_ALLOW_SEALING | execFlag));
  if (!fd && errno == EINVAL) fd.reset(::memfd_create("kestrune-hold", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return sys::Fail(sys::Error("memfd_create: " + sys::Reason(errno), errno));
  sys::WriteAll(fd.get(), std::string_view(reinterpret_cast<const char*>(holdProgram), sizeof holdProgram));
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return sys::Fail(sys::Error("fcntl: " + sys::Reason(errno), errno));
  return fd;
}

sys::Status watchedPipe(sys::Fd* readEnd, sys::Fd* writeEnd) {
  if (auto piped = sys::Pipe(readEnd, writeEnd); !piped) return piped;
  return sys::SetNonblocking(readEnd->get());
}

// Reads what `fd` holds now into `data`; false at its end.
bool readSome(sys::Fd& fd, std::string* data) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) {
      fd.reset();
      return false;
    }
    data->append(buffer, static_cast<size_t>(n));
  }
}

// The vector of a step's sandbox, its RunSpec form `run` validated and its
// mounts as `points` resolved them.
std::vector<std::string> stepVector(const Bwrap& bwrap, const StepSpec& spec, const RunSpec& run,
                                    const Mountpoints& points) {
  std::vector<std::string> v;
  v.push_back(bwrap.Path.empty() ? "bwrap" : bwrap.Path);
  // A user namespace for the mounts; the host's PIDs, so that Slurm's
  // signals, accounting and PMIx see the tasks as they are. No
  // --die-with-parent: bwrap's process is ended once the holder runs, which
  // would kill the holder too; a bwrap whose caller died before then starts
  // a holder that finds its pipe at its end, and both exit.
  v.insert(v.end(), {"--unshare-user", "--uid", std::to_string(spec.Uid), "--gid", std::to_string(spec.Gid)});
  // Without a PID namespace of its own the sandbox cannot mount a /proc;
  // the host's shows the tasks their own processes as they are.
  appendFilesystem(v, run, points, ProcMount::Host);
  // The holder's environment is in /proc for the tasks to read: nothing of
  // the caller's is left in it.
  v.push_back("--clearenv");
  v.insert(v.end(), {"--chdir", spec.Workdir.empty() ? "/" : spec.Workdir});
  v.insert(v.end(), {"--json-status-fd", std::to_string(bwrapStatusFd)});
  v.push_back("--");
  v.push_back(startProgramPath(points.fixed[0]));
  return v;
}

}  // namespace

std::vector<EnvVar> SandboxEnv(const std::vector<EnvVar>& env) {
  std::vector<EnvVar> all;
  all.reserve(sandboxDefaults.size() + env.size());
  for (const auto& [key, value] : sandboxDefaults) all.push_back(EnvVar{std::string(key), std::string(value)});
  all.insert(all.end(), env.begin(), env.end());
  return all;
}

std::string_view SeccompProgram() { return seccompFilter(); }

sys::Result<StepSandbox> StepSandbox::Start(const Bwrap& bwrap, const StepSpec& spec) {
  // The RunSpec form, for the checks and mount points that a run has: the
  // shared /dev/shm first, then the step's own mounts.
  RunSpec run{spec.RootFS, {}, {}, spec.Workdir, {"hold"}};
  run.RootFd = spec.RootFd;
  run.Mounts.push_back(Mount{MountMode::Tmpfs, "", std::string(sharedMemory)});
  run.Mounts.insert(run.Mounts.end(), spec.Mounts.begin(), spec.Mounts.end());
  if (auto ok = validate(run); !ok) return sys::Fail(ok.error());
  // The root is opened once, for the host's mounts, the mount points and
  // bwrap alike, as a run's is.
  auto root = openRoot(run);
  if (!root) return sys::Fail(root.error());
  run = withHostMounts(*root, run);
  auto points = EnsureMountpoints(*root, run, [&](const Changeable& c) { return judgeChangeable(bwrap, c); });
  if (!points) return sys::Fail(points.error());
  std::vector<std::string> argv = stepVector(bwrap, spec, run, *points);

  auto program = holdFile();
  if (!program) return sys::Fail(program.error());
  sys::Fd holdRead, holdWrite, statusRead, statusWrite, recordRead, recordWrite, errRead, errWrite;
  for (auto [r, w] : {std::pair{&holdRead, &holdWrite},
                      {&statusRead, &statusWrite},
                      {&recordRead, &recordWrite},
                      {&errRead, &errWrite}})
    if (auto piped = watchedPipe(r, w); !piped) return sys::Fail(piped.error());
  // The holder's end blocks: it waits in a read.
  if (::fcntl(holdRead.get(), F_SETFL, 0) != 0) return sys::Fail(sys::Error("fcntl: " + sys::Reason(errno), errno));
  std::vector<sys::Passed> pass = {
      {program->get(), startProgramFd}, {statusWrite.get(), holdStatusFd}, {recordWrite.get(), bwrapStatusFd}};
  if (points->root) pass.push_back({points->root.get(), rootFd});
  if (points->tmpfsRoot)
    for (const TopEntry& e : *points->tmpfsRoot)
      if (e.as >= 0) pass.push_back({e.fd.get(), e.as});
  auto pid = sys::Spawn(argv, sys::Stdio{holdRead.get(), -1, errWrite.get()}, pass, sys::Session::New);
  program->reset();
  holdRead.reset();
  statusWrite.reset();
  recordWrite.reset();
  errWrite.reset();
  points->tmpfsRoot.reset();
  if (!pid) return sys::Fail(pid.error());

  StepSandbox box;
  box.bwrap_ = *pid;
  box.hold_ = std::move(holdWrite);
  box.exited_ = sys::ExitWatch(*pid);
  std::string status, record, said;
  // Set up once the holder has said so and bwrap has named it; failed once
  // bwrap has ended or closed everything without that.
  while (status.empty() || box.holder_ <= 0) {
    struct pollfd fds[4] = {{statusRead.get(), POLLIN, 0},
                            {recordRead.get(), POLLIN, 0},
                            {errRead.get(), POLLIN, 0},
                            {box.exited_.get(), POLLIN, 0}};
    if (!statusRead && !recordRead && !errRead && !box.exited_) break;
    if (::poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      return sys::Fail(sys::Error("poll: " + sys::Reason(errno), errno));
    }
    if (fds[0].revents != 0) readSome(statusRead, &status);
    if (fds[1].revents != 0) readSome(recordRead, &record);
    if (fds[2].revents != 0) readSome(errRead, &said);
    if (box.holder_ <= 0) box.holder_ = sandboxPid(record);
    if (fds[3].revents != 0) break;
  }
  if (status == "S" && box.holder_ > 0) {
    // bwrap has not reaped the holder while it runs itself: the ID is still
    // the holder's when the descriptor is taken.
    box.exited_ = sys::ExitWatch(box.holder_);
    struct stat ns;
    if (::stat(("/proc/" + std::to_string(box.holder_) + "/ns/mnt").c_str(), &ns) == 0) box.mountNamespace_ = ns.st_ino;
    (void)::kill(box.bwrap_, SIGKILL);
    (void)sys::Wait(std::exchange(box.bwrap_, -1));
    return box;
  }
  box.End();
  if (errRead) readSome(errRead, &said);
  if (std::string reason = bwrapReasonOf(said); !reason.empty())
    return sys::Fail(sys::Format("the sandbox could not be set up: %q", reason));
  return sys::Fail("the sandbox could not be set up: bwrap ended without starting the command");
}

StepSandbox::StepSandbox(StepSandbox&& o) noexcept
    : bwrap_(std::exchange(o.bwrap_, -1)),
      holder_(std::exchange(o.holder_, -1)),
      mountNamespace_(o.mountNamespace_),
      hold_(std::move(o.hold_)),
      exited_(std::move(o.exited_)) {}

StepSandbox::~StepSandbox() { End(); }

void StepSandbox::End() {
  // The holder reads the end of its pipe and exits; SIGKILL if it lingers.
  hold_.reset();
  if (bwrap_ > 0) {
    (void)::kill(bwrap_, SIGKILL);
    (void)sys::Wait(bwrap_);
  } else if (holder_ > 0 && exited_) {
    struct pollfd ended = {exited_.get(), POLLIN, 0};
    if (::poll(&ended, 1, 1000) == 0) (void)::syscall(SYS_pidfd_send_signal, exited_.get(), SIGKILL, nullptr, 0);
  }
  bwrap_ = holder_ = -1;
  exited_.reset();
}

}  // namespace engine
