// Pieces of the engine shared between its files and its tests.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "sys/error.h"
#include "sys/fd.h"
#include "sys/inroot.h"
#include "sys/proc.h"

namespace engine {

// The destinations of the base vector's fixed mounts, in its order.
inline constexpr std::array<std::string_view, 4> fixedMountpoints = {"/proc", "/dev", "/tmp", "/root"};

// One entry at the top of an image whose sandbox root bwrap builds on a
// tmpfs: a link is made again with its target; anything else is bound
// read-only from `fd`, opened without following a link, which bwrap gets as
// descriptor `as`.
struct TopEntry {
  std::string name;
  std::string link;  // the target, for a link
  sys::Fd fd;        // O_PATH, for anything but a link
  int as = -1;
};

// Each entry costs descriptors of ours and of bwrap's until it is bound.
inline constexpr size_t maxTopEntries = 256;

// A directory of the image that bwrap walks through to a destination and
// that someone other than the caller or root may change meanwhile: `who`
// says who ("uid 1003", "its group (gid 1004)", "any user").
struct Changeable {
  std::string dir;  // its host path
  std::string who;
};

// What the vector asks bwrap to mount, and where: the destinations of the
// fixed mounts, in the order of fixedMountpoints, and the run's mounts, in
// the order of RunSpec::Mounts. A destination reached through a symbolic
// link of the image holds that link's resolution, so bwrap never follows a
// link of the image.
struct Mountpoints {
  std::array<std::string, 4> fixed;
  // RunSpec::Mounts at their destinations as resolved; a link's is empty
  // when the link is in the image already, or was made there.
  std::vector<Mount> mounts;
  // Set when the image cannot take the mount points it lacks, all of them
  // at its top: the sandbox's root is then a tmpfs holding the image's
  // top-level entries, the new mount points made in it by bwrap, and read-only
  // again before the command starts.
  std::optional<std::vector<TopEntry>> tmpfsRoot;
  // The image's root filesystem, the very directory the mount points were
  // made in, which bwrap binds as the sandbox's root from this descriptor
  // (as rootFd) unless the root is a tmpfs; without one, the vector names
  // RootFS.
  sys::Fd root;
  // The working directory, resolved, when it lies in a tmpfs of the sandbox,
  // which bwrap mounts empty: bwrap makes it there before it changes to it.
  std::optional<std::string> workdir;
  // For a writable root: the path bwrap reads the overlay's lower layer
  // from, the image's root filesystem (overlayLower). The sandbox's root is
  // then that overlay, where bwrap makes the mount points the image lacks.
  std::optional<std::string> overlay;
};

// The top-level entries of the image, each opened or read once, for a root
// on a tmpfs under the destinations `points`; directories that a fixed
// mount lands right on are left out. Refuses what would have bwrap follow a
// top-level link that the destinations were judged without (the image
// changed meanwhile), and an image with more than maxTopEntries.
sys::Result<std::vector<TopEntry>> topEntries(const sys::InRoot& root, const Mountpoints& points);

// The path that leads to `root`, which bwrap may take for the lower layer
// of a writable root: refused when anyone but the user and root could make
// it lead elsewhere (a directory on the way that is another user's, or that
// others may write without the sticky bit's protection), and when it no
// longer leads to `root`.
sys::Result<std::string> overlayLower(const sys::InRoot& root);

// The line of WritableRootLack for a kernel that does not mount overlayfs
// in an unprivileged user namespace; nothing when it does, or when we could
// not get a user namespace to try it in.
std::optional<std::string> kernelLacksOverlay();

// Checks a RunSpec in the order whose first failure Argv and Run report.
sys::Status validate(const RunSpec& spec);

// Validates `spec` and returns the vector bwrap is started with, the mount
// destinations as written; entry 0 is the program. Touches nothing.
sys::Result<std::vector<std::string>> Argv(const Bwrap& bwrap, const RunSpec& spec);

// Where a sandbox's /proc comes from: bwrap's own, for the sandbox's PID
// namespace, or the host's, bound read-only, for a sandbox without one.
enum class ProcMount { Own, Host };

// The sandbox's filesystem as every vector asks bwrap for it, onto `v`: the
// image's root, /proc, /dev, /tmp and /root, the key listings masked, the
// mounts of `spec` at `points`, a working directory in a tmpfs made, and a
// tmpfs root read-only again.
void appendFilesystem(std::vector<std::string>& v, const RunSpec& spec, const Mountpoints& points, ProcMount proc);

// The vector of a RunSpec that validate accepted, with its mounts as
// `points` resolved them instead of the RunSpec's own; for a
// `detached` sandbox (terminal.h), also the options that put the command in
// a session of its own and have bwrap report its process ID.
std::vector<std::string> vectorWith(const Bwrap& bwrap, const RunSpec& spec, const Mountpoints& points,
                                    bool detached = false);

// The root filesystem of `spec`: RootFd when it has one, else RootFS, opened
// once for everything the run does with it.
sys::Result<sys::InRoot> openRoot(const RunSpec& spec);

// Creates every missing mount point of `spec` inside its root filesystem
// `root`, never outside it, and returns the destinations the vector must
// carry. Whatever was created before a failure stays. When a directory of
// the image on the way to a destination is Changeable, `judge` is asked
// first, and a refusal it gives ends the run before anything is made.
using ChangeableJudge = std::function<sys::Status(const Changeable&)>;
sys::Result<Mountpoints> EnsureMountpoints(const sys::InRoot& root, const RunSpec& spec,
                                           const ChangeableJudge& judge = {});
// The same on the root that openRoot gives.
sys::Result<Mountpoints> EnsureMountpoints(const RunSpec& spec);

// The host path of `dest` under the root filesystem, lexically; refuses a
// destination whose ".." elements climb out of it.
sys::Result<std::string> rootfsPath(std::string_view rootfs, std::string_view dest);

// The files of /proc that list keys, masked in the sandbox.
inline constexpr std::array<std::string_view, 2> keyListings = {"keys", "key-users"};

// The PATH a sandbox's command starts with.
inline constexpr std::string_view sandboxPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The variables a sandbox's command starts with, set before the run's own,
// which may replace them (SandboxEnv).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> sandboxDefaults = {
    {{"HOME", "/root"}, {"PATH", sandboxPath}}};

// The descriptor on which bwrap finds the system-call filter ("--seccomp 3").
inline constexpr int filterFd = 3;
// The descriptor on which bwrap writes its status record, which names the
// sandbox's first process ("--json-status-fd 7", detached runs only).
inline constexpr int bwrapStatusFd = 7;
// The descriptor from which bwrap binds the image's root filesystem
// ("--ro-bind-fd 8 /").
inline constexpr int rootFd = bwrapStatusFd + 1;
// The descriptors of a tmpfs root's bound entries, which it binds instead.
inline constexpr int firstTopEntryFd = rootFd;

// The filter, a BPF program for seccomp: ioctl TIOCSTI, TIOCLINUX, TIOCSETD,
// TIOCEXCL and TIOCCONS (low 32 bits of the request) and keyctl, add_key and
// request_key fail with EPERM,
// for every system-call ABI of this CPU; other ABIs end the process.
std::string_view seccompFilter();

// A pipe that holds the whole filter; its read end is for bwrap.
sys::Result<sys::Fd> filterInput();

// The mounts of a RunSpec at their destinations as it writes them.
Mountpoints asWritten(const RunSpec& spec);

// Starts bwrap for `spec`, which validate accepted, with the mounts
// `points`, the filter and the start program, on the terminal
// as terminal.h says, and waits for the sandbox to end.
sys::Result<Outcome> launch(const Bwrap& bwrap, const RunSpec& spec, const Mountpoints& points, sys::Stdio stdio);

// Bwrap::Run without the host's mounts, with the given standard streams for
// the sandbox (sys::Spawn's defaults for those left at -1).
sys::Result<Outcome> runWith(const Bwrap& bwrap, const RunSpec& spec, sys::Stdio stdio);

// A read-only bind of the host's resolver configuration, at `resolvConf`,
// in front of `mounts`, when the host has one as a regular file.
std::vector<Mount> hostMountsFrom(const std::string& resolvConf, const std::vector<Mount>& mounts);

// `spec` with the mounts every sandbox gets from the host in front of its
// own: /etc/resolv.conf, unless the image (`root`) has none and cannot get one.
RunSpec withHostMounts(const sys::InRoot& root, const RunSpec& spec);

// Whether the sandbox reads our standard input: asked for, and open as the
// process started.
bool readsOurInput(const Bwrap& bwrap);

// Every option the vector may pass to bwrap.
std::vector<std::string_view> vectorOptions();

// The options of a bwrap vector (entry 0 the program), each once, in the
// order they first appear before "--"; nullopt when it holds a word that is
// not one of vectorOptions() where an option belongs.
std::optional<std::vector<std::string_view>> optionsOf(const std::vector<std::string>& argv);

// Refuses a run whose image has the Changeable directory `c` when `bwrap`
// is a release that, setting the sandbox up, follows a link on the way to a
// destination to the host's files (before 0.12.0, or one whose version
// cannot be read): a link put there in the meantime would have it make
// directories and files anywhere the caller may write.
sys::Status judgeChangeable(const Bwrap& bwrap, const Changeable& c);

// BwrapTooOld, judged for `options` alone.
std::optional<std::string> tooOldFor(std::string_view version, const std::function<std::string()>& help,
                                     const std::vector<std::string_view>& options);

// The error of a run whose bwrap, started with `argv`, did not set the
// sandbox up and gave `reported`: the line of BwrapTooOld when that bwrap is
// too old for the options of `argv` (it is asked for its version, and its
// --help when that does not settle it), else `reported`.
sys::Error notSetUpBy(const std::vector<std::string>& argv, sys::Error reported);

// The error of a sandbox that bwrap did not set up, `explanation` being its
// reason (quoted) or how it ended without one.
sys::Error notSetUp(std::string explanation);

// The explanation such an error holds; nullopt for any other error.
std::optional<std::string> setUpExplanation(const sys::Error& error);

}  // namespace engine
