// Pieces of the engine shared between its files and its tests.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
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

// The destinations at which the vector asks bwrap to mount, in the order of
// fixedMountpoints and of RunSpec::Mounts. A destination reached through a
// symbolic link of the image holds that link's resolution, so bwrap never
// follows a link of the image. A link's destination is empty when the
// link is in the image already, or was made there.
struct Mountpoints {
  std::array<std::string, 4> fixed;
  std::vector<std::string> mounts;
  // Set when the image cannot take the mount points it lacks, all of them
  // at its top: the sandbox's root is then a tmpfs holding the image's
  // top-level entries, the new mount points made in it by bwrap, and read-only
  // again before the command starts.
  std::optional<std::vector<TopEntry>> tmpfsRoot;
};

// The top-level entries of the image, each opened or read once, for a root
// on a tmpfs under the destinations `points`; directories that a fixed
// mount lands right on are left out. Refuses what would have bwrap follow a
// top-level link that the destinations were judged without (the image
// changed meanwhile), and an image with more than maxTopEntries.
sys::Result<std::vector<TopEntry>> topEntries(const sys::InRoot& root, const Mountpoints& points);

// Checks a RunSpec in the order whose first failure Argv and Run report.
sys::Status validate(const RunSpec& spec);

// Validates `spec` and returns the vector bwrap is started with, the mount
// destinations as written; entry 0 is the program. Touches nothing.
sys::Result<std::vector<std::string>> Argv(const Bwrap& bwrap, const RunSpec& spec);

// The vector of a RunSpec that validate accepted, with the mount
// destinations taken from `points` instead of the RunSpec's own texts; for a
// `detached` sandbox (terminal.h), also the options that put the command in
// a session of its own and have bwrap report its process ID.
std::vector<std::string> vectorWith(const Bwrap& bwrap, const RunSpec& spec, const Mountpoints& points,
                                    bool detached = false);

// Creates every missing mount point of `spec` inside its root filesystem,
// never outside it, and returns the destinations the vector must carry.
// Whatever was created before a failure stays.
sys::Result<Mountpoints> EnsureMountpoints(const RunSpec& spec);

// The host path of `dest` under the root filesystem, lexically; refuses a
// destination whose ".." elements climb out of it.
sys::Result<std::string> rootfsPath(std::string_view rootfs, std::string_view dest);

// The descriptor on which bwrap finds the system-call filter ("--seccomp 3").
inline constexpr int filterFd = 3;
// The descriptor on which bwrap writes its status record, which names the
// sandbox's first process ("--json-status-fd 7", detached runs only).
inline constexpr int bwrapStatusFd = 7;
// The descriptors of a tmpfs root's bound entries follow those of the launch.
inline constexpr int firstTopEntryFd = bwrapStatusFd + 1;

// The filter, a BPF program for seccomp: ioctl TIOCSTI, TIOCLINUX, TIOCSETD,
// TIOCEXCL and TIOCCONS (low 32 bits of the request) and keyctl, add_key and
// request_key fail with EPERM,
// for every system-call ABI of this CPU; other ABIs end the process.
std::string_view seccompFilter();

// A pipe that holds the whole filter; its read end is for bwrap.
sys::Result<sys::Fd> filterInput();

// The mount destinations of a RunSpec as it writes them.
Mountpoints asWritten(const RunSpec& spec);

// Starts bwrap for `spec`, which validate accepted, with the mount
// destinations `points`, the filter and the start program, on the terminal
// as terminal.h says, and waits for the sandbox to end.
sys::Result<Outcome> launch(const Bwrap& bwrap, const RunSpec& spec, const Mountpoints& points, sys::Stdio stdio);

// Bwrap::Run with the given standard streams for the sandbox (sys::Spawn's
// defaults for those left at -1).
sys::Result<Outcome> runWith(const Bwrap& bwrap, const RunSpec& spec, sys::Stdio stdio);

// A read-only bind of the host's resolver configuration, at `resolvConf`,
// in front of `mounts`, when the host has one as a regular file.
std::vector<Mount> hostMountsFrom(const std::string& resolvConf, const std::vector<Mount>& mounts);

// `spec` with the mounts every sandbox gets from the host in front of its
// own: /etc/resolv.conf, unless the image has none and cannot get one.
RunSpec withHostMounts(const RunSpec& spec);

// Whether the sandbox reads our standard input: asked for, and open as the
// process started.
bool readsOurInput(const Bwrap& bwrap);

}  // namespace engine
