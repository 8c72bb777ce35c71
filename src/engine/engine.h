// The sandbox engine: runs one command in a bubblewrap sandbox built on an
// image's root filesystem, with the mounts, environment and working directory
// of a run specification.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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
  std::vector<EnvVar> Env;
  std::string Workdir;  // empty means "/"
  std::vector<std::string> Command;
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
  // Called once bwrap has set the sandbox up (the image's tree is mounted
  // and the command starts), or has ended without doing so; not when it
  // cannot be started.
  std::function<void()> SetUp;

  // Validates `spec`, creates the missing mount points inside the root
  // filesystem, runs bwrap with this process's standard output and error and
  // the null device (or, when Interactive, our own, if it was open as the
  // process started) as standard input, and returns how the command ended.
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

// Runs `command` in the sandbox that Run builds, with the same vector and
// filter, on the host's own root filesystem instead of an image; standard
// output and error captured together. Creates nothing. The diagnosis probes
// the host with it. The error is set when the sandbox could not be set up,
// the command could not be started, or it did not exit with status 0.
sys::Captured Probe(const std::vector<std::string>& command);

}  // namespace engine
