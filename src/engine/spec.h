// The sandbox engine: a run specification, the exact bwrap argument vector it
// becomes, the mount points it needs inside the image, and the launch.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sys/error.h"

namespace engine {

enum MountMode : std::int64_t {
  MountBind = 0,    // a host path, writable
  MountRoBind = 1,  // a host path, read-only
  MountTmpfs = 2,   // a new, empty tmpfs
};

struct Mount {
  MountMode Mode = MountBind;
  std::string Source;  // host path; unused for tmpfs
  std::string Dest;    // path inside the sandbox
  bool operator==(const Mount&) const = default;
};

struct EnvVar {
  std::string Key;
  std::string Value;
  bool operator==(const EnvVar&) const = default;
};

struct RunSpec {
  std::string RootFS;  // host path of the image's root filesystem
  std::vector<Mount> Mounts;
  std::vector<EnvVar> Env;
  std::string Workdir;  // empty means "/"
  std::vector<std::string> Command;
};

// An open file of this process, handed to the child as it is.
struct FileRef {
  int fd;
};
// Where the sandbox's output goes: a file of ours, or a function that is fed
// the bytes through a pipe.
using Sink = std::variant<FileRef, std::function<void(std::string_view)>>;
// What the sandbox reads: a file of ours, or bytes fed through a pipe.
using Source = std::variant<FileRef, std::string>;

// The destinations at which the vector asks bwrap to mount, in the order of
// the base vector's fixed mounts ("/proc", "/dev", "/tmp", "/root") and of
// RunSpec::Mounts. A destination reached through a symbolic link of the image
// holds that link's resolution, so bwrap never follows a link of the image.
struct Mountpoints {
  std::array<std::string, 4> fixed;
  std::vector<std::string> mounts;
};

inline constexpr std::array<std::string_view, 4> kFixedMountpoints = {"/proc", "/dev", "/tmp", "/root"};

struct Bwrap {
  std::string Path;             // empty means "bwrap", found through PATH
  std::optional<Sink> Stdout;   // absent: this process's standard output
  std::optional<Sink> Stderr;   // absent: this process's standard error
  std::optional<Source> Stdin;  // absent: the null device

  // Validates `spec` and returns the vector bwrap is started with; entry 0
  // is the program. Touches nothing.
  sys::Result<std::vector<std::string>> Argv(const RunSpec& spec) const;

  // Validates, creates the missing mount points inside the root filesystem,
  // runs bwrap and returns its exit status (-1 when a signal ended it).
  sys::Result<int> Run(const RunSpec& spec) const;
};

// Creates every missing mount point of `spec` inside its root filesystem,
// never outside it, and returns the destinations the vector must carry.
// Whatever was created before a failure stays.
sys::Result<Mountpoints> EnsureMountpoints(const RunSpec& spec);

}  // namespace engine
