#include "cdi/edits.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "cdi/hooks.h"
#include "sys/format.h"
#include "sys/fs.h"
#include "sys/names.h"
#include "sys/path.h"
#include "sys/quote.h"

namespace cdi {
namespace {

// The options of a bind that a sandbox's bind honours or that do not
// concern it: bwrap binds recursively, nosuid and (but for device nodes)
// nodev, in a mount namespace of the sandbox's own, so propagation and
// access-time options change nothing that anyone sees. noexec cannot be
// asked of bwrap for a bind; a spec's author could bind the same path
// without it, so it is taken, and not enforced.
constexpr std::array<std::string_view, 18> harmlessOptions = {
    "bind",  "rbind",  "nosuid",     "nodev",       "noexec",   "private",    "rprivate", "shared",      "rshared",
    "slave", "rslave", "unbindable", "runbindable", "relatime", "norelatime", "noatime",  "strictatime", "nodiratime"};

std::string shown(std::string_view path) { return sys::QuoteIfNeeded(path); }

bool absolute(const std::string& p) { return !p.empty() && p[0] == '/'; }

// The sandbox's messages name the paths as they are: one that a terminal
// would act on, or that is not text, has no place in a spec.
sys::Status printable(const std::string& where, std::initializer_list<const std::string*> paths) {
  for (const std::string* p : paths)
    if (sys::QuoteIfNeeded(*p) != *p)
      return sys::Fail(sys::Format("%s: the path %q holds characters that cannot be shown", where, *p));
  return {};
}

// Whether the caller is in group `gid`, which the sandbox keeps.
bool inGroup(std::int64_t gid) {
  if (static_cast<gid_t>(gid) == ::getegid()) return true;
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = ::getgroups(n, groups.data());
  return got > 0 &&
         std::ranges::find(groups.begin(), groups.begin() + got, static_cast<gid_t>(gid)) != groups.begin() + got;
}

sys::Status deviceNode(const std::string& where, const DeviceNodeEdit& d, Edits& out) {
  const std::string& host = d.hostPath.empty() ? d.path : d.hostPath;
  if (auto ok = printable(where, {&d.path, &host}); !ok) return ok;
  if (!absolute(d.path) || !absolute(host))
    return sys::Fail(
        sys::Format("%s: device node path %s is not absolute", where, shown(absolute(d.path) ? host : d.path)));
  // The node is the host's, bound: bwrap cannot make one of its own, nor
  // change its mode, owner or the cgroup's rules for it. So the numbers and
  // the type must be those of the host's node, and fileMode, uid, gid and
  // permissions are left as the host has them: the command may use the
  // node as far as the caller may on the host, as with --device.
  if (d.type == "p")
    return sys::Fail(
        sys::Format("%s: device node %s is a FIFO (type p), which kestrune does not bind", where, shown(d.path)));
  auto st = sys::Stat(host);
  if (!st) return sys::Fail(sys::Errorf("%s: %w", where, st.error()));
  const bool chr = S_ISCHR(st->st_mode), blk = S_ISBLK(st->st_mode);
  if (!chr && !blk) return sys::Fail(sys::Format("%s: %s is not a character or block device", where, shown(host)));
  if ((d.type == "b" && !blk) || ((d.type == "c" || d.type == "u") && !chr))
    return sys::Fail(
        sys::Format("%s: %s is a %s device, not of type %s", where, shown(host), chr ? "character" : "block", d.type));
  // As CDI reads them: both 0 means neither was given.
  if (d.major != 0 || d.minor != 0) {
    const std::int64_t major = ::major(st->st_rdev), minor = ::minor(st->st_rdev);
    if (major != d.major || minor != d.minor)
      return sys::Fail(sys::Format("%s: %s is device %d:%d on this host, not %d:%d", where, shown(host), major, minor,
                                   d.major, d.minor));
  }
  out.DeviceNodes.push_back(DeviceNode{host, d.path});
  return {};
}

sys::Status mount(const std::string& where, const MountEdit& m, Edits& out) {
  if (auto ok = printable(where, {&m.hostPath, &m.containerPath}); !ok) return ok;
  if (!m.type.empty() && m.type != "bind")
    return sys::Fail(sys::Format("%s: the mount at %s is of type %q; kestrune makes only bind mounts", where,
                                 shown(m.containerPath), m.type));
  bool readOnly = false;
  for (const std::string& o : m.options) {
    if (o == "ro" || o == "rw")
      readOnly = o == "ro";
    else if (std::ranges::find(harmlessOptions, o) == harmlessOptions.end())
      return sys::Fail(sys::Format("%s: the mount at %s has the option %q, which kestrune cannot honour", where,
                                   shown(m.containerPath), o));
  }
  if (!absolute(m.hostPath) || !absolute(m.containerPath))
    return sys::Fail(sys::Format("%s: mount path %s is not absolute", where,
                                 shown(absolute(m.hostPath) ? m.containerPath : m.hostPath)));
  if (auto st = sys::Stat(m.hostPath); !st) return sys::Fail(sys::Errorf("%s: %w", where, st.error()));
  out.Mounts.push_back(Bind{m.hostPath, m.containerPath, readOnly});
  return {};
}

std::size_t depth(const std::string& path) { return sys::SplitNames(sys::Clean(path)).size(); }

}  // namespace

sys::Status Applier::apply(const std::string& where, const ContainerEdits& e, Edits& out) {
  if (e.intelRdt)
    return sys::Fail(sys::Format("%s: intelRdt is not supported: kestrune does not manage resources", where));
  for (std::int64_t gid : e.additionalGids)
    if (!inGroup(gid))
      return sys::Fail(sys::Format(
          "%s: additionalGids asks for group %d, which you are not in: the sandbox has your own groups", where, gid));
  for (const std::string& v : e.env) {
    const size_t eq = v.find('=');
    out.Env.emplace_back(v.substr(0, eq), v.substr(eq + 1));
  }
  for (const DeviceNodeEdit& d : e.deviceNodes)
    if (auto ok = deviceNode(where, d, out); !ok) return ok;
  for (const MountEdit& m : e.mounts)
    if (auto ok = mount(where, m, out); !ok) return ok;
  for (const HookEdit& h : e.hooks) {
    HookEffect effect = Understand(h);
    if (!effect.done) {
      if (std::ranges::find(skipped_, effect.shown) == skipped_.end()) skipped_.push_back(effect.shown);
      continue;
    }
    for (std::string& dir : effect.libraryDirs)
      if (std::ranges::find(out.LibraryDirs, dir) == out.LibraryDirs.end()) out.LibraryDirs.push_back(std::move(dir));
    for (Link& l : effect.links) {
      if (auto ok = printable(where, {&l.Target, &l.Path}); !ok) return ok;
      if (links_.insert(sys::Clean(l.Path)).second) out.Links.push_back(std::move(l));
    }
    for (const std::string& dir : out.LibraryDirs)
      if (auto ok = printable(where, {&dir}); !ok) return ok;
  }
  return {};
}

sys::Status Applier::Spec(const std::string& path, const cdi::Spec& spec, Edits& out) {
  const std::string where = sys::Format("CDI spec %s", shown(path));
  if (!spec.unknown.empty())
    return sys::Fail(sys::Format("%s: the field %q is not known to kestrune", where, spec.unknown.front()));
  return apply(where, spec.edits, out);
}

sys::Status Applier::Device(const std::string& path, const cdi::Device& device, Edits& out) {
  const std::string where = sys::Format("CDI spec %s, device %s", shown(path), device.name);
  if (!device.unknown.empty())
    return sys::Fail(sys::Format("%s: the field %q is not known to kestrune", where, device.unknown.front()));
  return apply(where, device.edits, out);
}

std::optional<std::string> Applier::SkippedHooks() const {
  if (skipped_.empty()) return std::nullopt;
  return sys::Format("CDI hooks skipped (kestrune runs no program a spec names): %s", sys::QuoteList(skipped_, 8));
}

void OrderMounts(std::vector<Bind>& mounts) {
  std::vector<Bind> kept;
  std::set<std::string> seen;
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
    if (seen.insert(sys::Clean(it->Path)).second) kept.push_back(std::move(*it));
  std::ranges::reverse(kept);
  std::ranges::stable_sort(kept, [](const Bind& a, const Bind& b) {
    const std::size_t da = depth(a.Path), db = depth(b.Path);
    return da != db ? da < db : a.Path < b.Path;
  });
  mounts = std::move(kept);
}

}  // namespace cdi
