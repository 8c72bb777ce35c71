// The sandbox engine: runs one command in a bubblewrap sandbox built on an
// image's root filesystem (read-only, or writable through an overlay that
// leaves the image as it is), with the mounts, environment and working
// directory of a run specification; the same sandbox on the host's own root
// for the diagnosis's probe; and the sandbox of a Slurm job step, which the
// step's tasks join. What the host's bubblewrap or kernel lacks for either is
// told here too.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"
#include "sys/proc.h"

namespace engine {

enum class MountMode : std::int64_t {
  Bind = 0,     // a host path, writable
  RoBind = 1,   // a host path, read-only
  Tmpfs = 2,    // a new, empty tmpfs
  DevBind = 3,  // a host device node, usable inside
  Symlink = 4,  // a symbolic link at Dest whose target is Source, made in the image or by bwrap
};

struct Mount {
  MountMode Mode = MountMode::Bind;
  std::string Source;  // host path; unused for tmpfs; a link's target
  std::string Dest;    // path inside the sandbox
  bool operator==(const Mount&) const = default;
};

struct EnvVar {
  std::string Key;
  std::string Value;
  bool operator==(const EnvVar&) const = default;
};

struct RunSpec {
  std::string RootFS;         // host path of the image's root filesystem
  std::vector<Mount> Mounts;  // applied in this order, each over the earlier ones
  std::vector<EnvVar> Env;    // set in this order after HOME and PATH: a later setting of a name wins
  std::string Workdir;        // empty means "/"; made in a tmpfs that covers it
  std::vector<std::string> Command;
  // RootFS as the caller opened it (O_PATH will do), or -1: the sandbox is
  // then built on the directory that this descriptor holds, whatever RootFS
  // leads to by now, which only messages name. Without one, RootFS is opened
  // once, and the same holds from then on.
  int RootFd = -1;
  // The root filesystem is writable: what the command writes there goes to
  // a tmpfs of the sandbox's (an overlay on the image, which stays as it
  // is) and is gone when the sandbox ends. The mount points the image lacks
  // are made in that tmpfs, never in the image.
  bool WritableRoot = false;
};

// How a sandboxed run ended: the command's exit status (-1 when a signal
// ended it), or 127 (not found) or 126 (found, but it cannot be run) with
// the reason when the command could not be started in the sandbox.
struct Outcome {
  int status = 0;
  std::optional<sys::Error> notStarted;
};

struct Bwrap {
  std::string Path;          // empty means "bwrap", found through PATH
  bool Interactive = false;  // the sandbox reads our standard input, not the null device
  bool Tty = false;          // the sandbox gets our terminal itself, not a private one
  // Where the sandbox's start program may be copied when the kernel refuses
  // executable memory files (vm.memfd_noexec=2), before $TMPDIR (else /tmp)
  // and /dev/shm: a directory on the filesystem of the store, which lets the
  // images' programs start. Nothing of the copy stays.
  std::string ProgramDir;
  // Called once bwrap has set the sandbox up (the image's tree is mounted
  // and the command starts), or has ended without doing so; not when it
  // cannot be started.
  std::function<void()> SetUp;

  // Validates `spec`, creates the missing mount points inside the root
  // filesystem (on a tmpfs root at the top of an image the user may not
  // write; none for a writable root, in whose overlay bwrap makes them),
  // runs bwrap with this process's standard output and error and the null
  // device (or, when Interactive, our own, if it was open as the process
  // started; our terminal only while we are in its foreground, as for any
  // reader of it) as standard input, and returns how the command ended.
  // In front of the run's own mounts comes a read-only bind of the host's
  // /etc/resolv.conf, when the host has one as a regular file and the image
  // has the file or lets us make it. Errors are failures before the command
  // starts, a sandbox that cannot be set up included. The sandbox gets no
  // other descriptor of ours; a system-call filter keeps it from the
  // terminal's input queue, its line discipline and the caller's keyrings,
  // whose listing in /proc is masked.
  //
  // Unless Tty, the sandbox never holds the user's terminal: an output that
  // is a terminal becomes a private one whose output is copied to it, the
  // sandbox runs in sessions of its own, and the signals that reach us (the
  // keys typed at the terminal among them) are passed on to the command,
  // Ctrl-Z stopping us as well. With Tty, the terminal's modes and
  // foreground process group are put back after the run. A signal that
  // reached us and ended the command ends this process too, after that.
  sys::Result<Outcome> Run(const RunSpec& spec) const;
};

// The oldest bubblewrap release that has every option the sandbox's vector
// may pass.
inline constexpr std::string_view OldestBwrap = "0.10.0";

// When the bwrap whose `bwrap --version` printed `version` is too old for the
// vector, the one line that says so, naming the version found and
// OldestBwrap; nothing when it is new enough or its version cannot be read.
// An older release that has every option of the vector backported is not too
// old: `help` gives its `bwrap --help` output, and is called only then.
std::optional<std::string> BwrapTooOld(std::string_view version, const std::function<std::string()>& help);

// The one line that says what this host lacks for a writable root
// (RunSpec::WritableRoot): a bwrap without the overlay, judged by `version`
// and `help` as BwrapTooOld does, or a kernel that does not mount overlayfs
// in a user namespace; nothing when it has both. Asks the kernel by trying,
// in a child of its own.
std::optional<std::string> WritableRootLack(std::string_view version, const std::function<std::string()>& help);

// Runs `command` in the sandbox that Run builds, with the same vector and
// filter, on the host's own root filesystem instead of an image; standard
// output and error captured together. Creates nothing. The diagnosis probes
// the host with it. `programDir` is Bwrap::ProgramDir's. The error is set
// when the sandbox could not be set up (then it holds what explains that
// alone: bwrap's reason, quoted, or how bwrap ended without one, or the line
// of BwrapTooOld), the command could not be started, or it did not exit with
// status 0.
sys::Captured Probe(const std::vector<std::string>& command, const std::string& programDir = "");

// The sandbox of one Slurm job step on one node, which every task of the
// step on that node joins (the SPANK plugin, src/spank). It differs from
// Run's: no PID namespace, so the tasks keep their host PIDs, and the host's
// /proc bound read-only with the same key listings masked; the job's own uid
// and gid inside instead of 0; a /dev/shm of its own that the node's tasks
// share. The rest is Run's: the image's root read-only, private /tmp and
// /root, the resolver configuration, the mounts in order. The tasks apply
// the system-call filter themselves (SeccompProgram) once they have joined.
struct StepSpec {
  std::string RootFS;
  std::vector<Mount> Mounts;
  std::string Workdir;  // empty means "/"
  uid_t Uid = 0;
  gid_t Gid = 0;
  int RootFd = -1;  // RootFS, opened by the caller, as RunSpec's
};

class StepSandbox {
 public:
  // Builds the sandbox and returns once it is set up, its holder process
  // waiting in it; errors are failures to set it up, in Run's words.
  static sys::Result<StepSandbox> Start(const Bwrap& bwrap, const StepSpec& spec);
  StepSandbox(StepSandbox&&) noexcept;
  StepSandbox& operator=(StepSandbox&&) = delete;
  ~StepSandbox();

  // The process whose namespaces the tasks join, and the inode of its mount
  // namespace, read while its ID could not be another's.
  pid_t Holder() const { return holder_; }
  ino_t MountNamespace() const { return mountNamespace_; }
  // A descriptor that becomes readable once the holder has ended.
  int Ended() const { return exited_.get(); }
  // Ends the holder; it is gone, or killed, on return.
  void End();

 private:
  StepSandbox() = default;
  pid_t bwrap_ = -1;
  pid_t holder_ = -1;
  ino_t mountNamespace_ = 0;
  sys::Fd hold_, exited_;
};

// The environment a sandbox's command starts with before the run's own
// variables: HOME and PATH, then `env` in order.
std::vector<EnvVar> SandboxEnv(const std::vector<EnvVar>& env);

// The system-call filter of every sandbox, as the classic BPF program that
// seccomp takes (an array of struct sock_filter).
std::string_view SeccompProgram();

}  // namespace engine
