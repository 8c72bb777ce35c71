// The exact bwrap argument vector of a RunSpec.
#include <array>
#include <string>
#include <vector>

#include "engine/internal.h"
#include "engine/start_watch.h"
#include "sys/format.h"

namespace engine {
sys::Status validate(const RunSpec& spec) {
  if (spec.RootFS.empty()) return sys::Fail("rootfs must be set");
  if (spec.RootFS[0] != '/') return sys::Fail(sys::Format("rootfs must be an absolute path: %s", spec.RootFS));
  if (spec.Command.empty()) return sys::Fail("no command specified");
  for (const Mount& m : spec.Mounts) {
    if (m.Dest.empty() || m.Dest[0] != '/')
      return sys::Fail(sys::Format("mount destination must be an absolute path: %s", m.Dest));
    if (m.Mode != MountMode::Bind && m.Mode != MountMode::RoBind && m.Mode != MountMode::Tmpfs &&
        m.Mode != MountMode::DevBind && m.Mode != MountMode::Symlink)
      return sys::Fail(sys::Format("unknown mount mode %d for %s", static_cast<std::int64_t>(m.Mode), m.Dest));
  }
  return {};
}

void appendFilesystem(std::vector<std::string>& v, const RunSpec& spec, const Mountpoints& points, ProcMount proc) {
  if (points.overlay) {
    // Writable: the image below, what the command writes in bwrap's tmpfs.
    v.insert(v.end(), {"--overlay-src", *points.overlay, "--tmp-overlay", "/"});
  } else if (points.tmpfsRoot) {
    // bwrap's own root is a tmpfs: the image's entries go there one by one.
    for (const TopEntry& e : *points.tmpfsRoot) {
      if (e.as >= 0)
        v.insert(v.end(), {"--ro-bind-fd", std::to_string(e.as), "/" + e.name});
      else
        v.insert(v.end(), {"--symlink", e.link, "/" + e.name});
    }
  } else if (points.root) {
    // The directory the mount points were made in, whatever RootFS names now.
    v.insert(v.end(), {"--ro-bind-fd", std::to_string(rootFd), "/"});
  } else {
    v.insert(v.end(), {"--ro-bind", spec.RootFS, "/"});
  }
  if (proc == ProcMount::Own)
    v.insert(v.end(), {"--proc", points.fixed[0]});
  else
    v.insert(v.end(), {"--ro-bind", "/proc", points.fixed[0]});
  v.insert(v.end(), {"--dev", points.fixed[1]});
  v.insert(v.end(), {"--tmpfs", points.fixed[2], "--tmpfs", points.fixed[3]});
  // The kernel lists every key that the caller's uid may view in these, with
  // its description (Kerberos principals, on clusters), whoever possesses it.
  for (std::string_view listing : keyListings)
    v.insert(v.end(), {"--ro-bind", "/dev/null", points.fixed[0] + "/" + std::string(listing)});
  for (const Mount& m : points.mounts) {
    switch (m.Mode) {
      case MountMode::Bind: v.insert(v.end(), {"--bind", m.Source, m.Dest}); break;
      case MountMode::RoBind: v.insert(v.end(), {"--ro-bind", m.Source, m.Dest}); break;
      case MountMode::Tmpfs: v.insert(v.end(), {"--tmpfs", m.Dest}); break;
      // Binds are nodev; only this one lets the node be opened.
      case MountMode::DevBind: v.insert(v.end(), {"--dev-bind", m.Source, m.Dest}); break;
      // A link that the image has, or that was made in it, needs nothing of bwrap.
      case MountMode::Symlink:
        if (!m.Dest.empty()) v.insert(v.end(), {"--symlink", m.Source, m.Dest});
        break;
    }
  }
  // A working directory in a tmpfs, which is empty on every run.
  if (points.workdir) v.insert(v.end(), {"--dir", *points.workdir});
  // The mount points are made; nothing else may change the root.
  if (points.tmpfsRoot) v.insert(v.end(), {"--remount-ro", "/"});
}

std::vector<std::string> vectorWith(const Bwrap& bwrap, const RunSpec& spec, const Mountpoints& points, bool detached) {
  std::vector<std::string> v;
  const size_t top = points.tmpfsRoot ? points.tmpfsRoot->size() : 0;
  v.reserve(19 + 3 * top + 8 + 3 * points.mounts.size() + 23 + 3 * spec.Env.size() + spec.Command.size());
  v.push_back(bwrap.Path.empty() ? "bwrap" : bwrap.Path);
  // The user and PID namespaces are new; the network stays the host's.
  v.insert(v.end(), {"--unshare-user", "--unshare-pid", "--die-with-parent", "--uid", "0", "--gid", "0"});
  appendFilesystem(v, spec, points, ProcMount::Own);
  // Nothing of ours but what the run sets, after the engine's own: of two
  // settings of one name, bwrap keeps the later.
  v.push_back("--clearenv");
  for (const auto& [key, value] : sandboxDefaults)
    v.insert(v.end(), {"--setenv", std::string(key), std::string(value)});
  for (const EnvVar& e : spec.Env) v.insert(v.end(), {"--setenv", e.Key, e.Value});
  v.insert(v.end(), {"--chdir", spec.Workdir.empty() ? "/" : spec.Workdir});
  // Without CAP_SYS_ADMIN, which bwrap leaves a caller that is root, the
  // command cannot take the masks above off, nor mount a /proc without them.
  v.insert(v.end(), {"--cap-drop", "CAP_SYS_ADMIN"});
  if (detached) v.insert(v.end(), {"--new-session", "--json-status-fd", std::to_string(bwrapStatusFd)});
  // The system-call filter, which bwrap reads from a descriptor of its own.
  v.insert(v.end(), {"--seccomp", std::to_string(filterFd)});
  // Everything after "--" is the command's, even words that begin with "-":
  // bwrap runs the start program, which runs the command.
  v.push_back("--");
  v.push_back(startProgramPath(points.fixed[0]));
  v.insert(v.end(), spec.Command.begin(), spec.Command.end());
  return v;
}

Mountpoints asWritten(const RunSpec& spec) {
  Mountpoints points;
  for (size_t i = 0; i < fixedMountpoints.size(); ++i) points.fixed[i] = fixedMountpoints[i];
  points.mounts = spec.Mounts;
  return points;
}

sys::Result<std::vector<std::string>> Argv(const Bwrap& bwrap, const RunSpec& spec) {
  if (auto ok = validate(spec); !ok) return sys::Fail(ok.error());
  return vectorWith(bwrap, spec, asWritten(spec));
}

}  // namespace engine
