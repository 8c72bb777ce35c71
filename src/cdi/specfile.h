// What one spec holds, read from its tree. Every field of the format is read
// and checked for its type and form, in every device, so that a malformed
// spec is told as such whatever is asked of it; a field this code does not
// know is only noted where it stands, and refused when that part is to be
// applied.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cdi/document.h"
#include "cdi/names.h"
#include "sys/error.h"

namespace cdi {

// The newest version of the format read here; the oldest is 0.3.0.
inline constexpr std::string_view newestVersion = "0.8.0";

struct DeviceNodeEdit {
  std::string path;
  std::string hostPath;               // empty: the same as path
  std::string type;                   // "", "c", "u", "b" or "p"
  std::int64_t major = 0, minor = 0;  // 0 and 0: not given, the host's node decides
  std::string permissions;            // letters of "rwm"
  // fileMode, uid and gid: checked for their form, and left as the host has them.
};

struct MountEdit {
  std::string hostPath;
  std::string containerPath;
  std::vector<std::string> options;
  std::string type;
};

struct HookEdit {
  std::string hookName;
  std::string path;
  std::vector<std::string> args;
};

struct ContainerEdits {
  std::vector<std::string> env;  // KEY=VALUE
  std::vector<DeviceNodeEdit> deviceNodes;
  std::vector<HookEdit> hooks;
  std::vector<MountEdit> mounts;
  bool intelRdt = false;
  std::vector<std::int64_t> additionalGids;
};

struct Device {
  std::string name;
  ContainerEdits edits;
  std::vector<std::string> unknown;  // fields not known here, as "containerEdits.mounts[0].x"
};

struct Spec {
  std::string version;
  QualifiedName kind;  // no name
  ContainerEdits edits;
  std::vector<Device> devices;
  std::vector<std::string> unknown;  // of the CDI spec itself and its own edits
};

// Why a tree is no spec this code reads. A spec that cannot be read at all
// tells neither its kind nor its devices.
struct Unreadable {
  std::string why;
  bool newer = false;                             // a version newer than newestVersion
  std::optional<QualifiedName> kind;              // when the kind could be read
  std::optional<std::vector<std::string>> names;  // when the device names could be read
};

inline Unreadable Because(std::string why) {
  Unreadable u;
  u.why = std::move(why);
  return u;
}

// The CDI spec of a tree, or why it is none.
std::expected<Spec, Unreadable> ReadSpec(const Node& root);

// Whether `version` (a plain text) is newer than newestVersion: MAJOR.MINOR.PATCH compared as numbers.
bool NewerVersion(std::string_view version);

}  // namespace cdi
