// Devices by their Container Device Interface names: the specs that a host's
// administrator (or, with directories of their own, the user) writes once,
// each of one kind VENDOR/CLASS with named devices, and what a run must do
// to give the sandbox a device they name, as plain edits: variables, device
// nodes, binds, links and library folders. Nothing here runs a program a
// spec names, and nothing here knows the sandbox: the caller turns the edits
// into its own mounts and variables, which judge each path as any bind's.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/error.h"

namespace cdi {

// Where specs are read from when no directory is given; a later directory
// wins over an earlier one for a device both define (generated specs go to
// /var/run/cdi, over the hand-written ones of /etc/cdi).
inline constexpr std::array<std::string_view, 2> DefaultSpecDirs = {"/etc/cdi", "/var/run/cdi"};

// Whether `text` has the form of a qualified device name, VENDOR/CLASS=NAME,
// whether or not its parts are valid: never a path, which begins with "/".
bool LooksQualified(std::string_view text);

// Checks a qualified name's parts: a vendor of letters, digits, "_", "-" and
// ".", starting with a letter and ending with a letter or digit; a class of
// the same; a device name that may also hold ":" and starts with a letter or
// digit. The error names the part, quoted.
sys::Status CheckQualifiedName(std::string_view text);

// A device node the sandbox gets: the host's node `HostPath` at `Path`.
struct DeviceNode {
  std::string HostPath;
  std::string Path;
  bool operator==(const DeviceNode&) const = default;
};

// A bind of the host's `HostPath` at `Path`.
struct Bind {
  std::string HostPath;
  std::string Path;
  bool ReadOnly = false;
  bool operator==(const Bind&) const = default;
};

// A symbolic link at `Path` in the sandbox, to `Target`.
struct Link {
  std::string Target;
  std::string Path;
  bool operator==(const Link&) const = default;
};

// What one requested name asks of the run, with the edits of its spec when
// no earlier name of the same run brought that spec in. The binds are in
// the order they are to be made (the shallower destinations first); the
// device nodes and then the links come after them.
struct Edits {
  std::vector<std::pair<std::string, std::string>> Env;
  std::vector<Bind> Mounts;
  std::vector<DeviceNode> DeviceNodes;
  std::vector<Link> Links;
  std::vector<std::string> LibraryDirs;  // to come first in the library search path
};

struct Resolution {
  std::vector<Edits> Requests;        // one per requested name, in order
  std::vector<std::string> Warnings;  // one line each: specs that were left out, hooks that were skipped
};

// The edits of the qualified names `names` (each checked by
// CheckQualifiedName) from the specs in `dirs`. NAME "all" is the device of
// that name where the kind has one, and else every device of the kind. Fails
// with one line: a name no spec defines (naming the directories), a spec any
// user may write, a spec that cannot be read or is malformed and may hold a
// requested device, a field of a device to apply that is not known, a path
// or hook that cannot be honoured.
sys::Result<Resolution> Resolve(const std::vector<std::string>& names, const std::vector<std::string>& dirs);

// What `dirs` offer: every device name, qualified and sorted, and one line
// for each spec that was left out.
struct Listing {
  std::vector<std::string> Devices;
  std::vector<std::string> Problems;
};
Listing List(const std::vector<std::string>& dirs);

}  // namespace cdi
