// Mount points inside a stored image's root filesystem.
//
// An image comes from an outside archive and may hold symbolic links that
// point anywhere. A mount point is therefore resolved the way the sandbox will
// see it, inside the root filesystem (sys/inroot.h), and each missing one is
// created there; nothing outside the root filesystem is ever created or
// changed.
//
// bwrap resolves destinations again, in a namespace where the host's root is
// visible, so a destination that passed through a link is handed to it
// already resolved: bwrap then meets no link of the image on its way.
#include <sys/stat.h>

#include <string>

#include "engine/internal.h"
#include "sys/format.h"
#include "sys/fs.h"
#include "sys/inroot.h"
#include "sys/path.h"

namespace engine {
namespace {

// The destination the vector carries: the text as written unless a link was
// followed.
std::string vectorDest(std::string_view asWritten, const sys::InRootPath& r) {
  return r.viaLink ? r.path : std::string(asWritten);
}

sys::Result<std::string> ensureDir(const sys::InRoot& root, std::string_view dest) {
  if (auto target = rootfsPath(root.Path(), dest); !target) return sys::Fail(target.error());
  auto r = sys::CreateInRoot(root, dest, sys::MakeAtEnd::Directory);
  if (!r) return sys::Fail(r.error());
  return vectorDest(dest, *r);
}

sys::Result<std::string> ensureMount(const sys::InRoot& root, const Mount& m) {
  if (auto target = rootfsPath(root.Path(), m.Dest); !target) return sys::Fail(target.error());
  // Whatever is there already is left alone; its kind and the source do not
  // matter. A destination that cannot be looked up is made, which reports why.
  auto found = sys::LookupInRoot(root, m.Dest);
  if (found && found->existed) return vectorDest(m.Dest, *found);
  sys::MakeAtEnd make = sys::MakeAtEnd::Directory;
  if (m.Mode != MountTmpfs) {
    auto source = sys::Stat(m.Source);
    if (!source) return sys::Fail(sys::Errorf("bind source %s: %w", m.Source, source.error()));
    // Devices, sockets and pipes, like directories, get a directory.
    if (S_ISREG(source->st_mode)) make = sys::MakeAtEnd::EmptyFile;
  }
  auto made = sys::CreateInRoot(root, m.Dest, make);
  if (!made) return sys::Fail(made.error());
  return vectorDest(m.Dest, *made);
}

}  // namespace

sys::Result<std::string> rootfsPath(std::string_view rootfs, std::string_view dest) {
  std::string root = sys::Clean(rootfs);
  std::string target = sys::Join({root, dest});
  std::string prefix = root.ends_with('/') ? root : root + "/";
  if (target == root || target.starts_with(prefix)) return target;
  return sys::Fail(sys::Format("bind destination escapes the rootfs: %s", dest));
}

sys::Result<Mountpoints> EnsureMountpoints(const RunSpec& spec) {
  auto root = sys::InRoot::Open(spec.RootFS);
  if (!root) return sys::Fail(root.error());
  Mountpoints points;
  for (size_t i = 0; i < kFixedMountpoints.size(); ++i) {
    auto dest = ensureDir(*root, kFixedMountpoints[i]);
    if (!dest) return sys::Fail(dest.error());
    points.fixed[i] = std::move(*dest);
  }
  points.mounts.reserve(spec.Mounts.size());
  for (const Mount& m : spec.Mounts) {
    auto dest = ensureMount(*root, m);
    if (!dest) return sys::Fail(dest.error());
    points.mounts.push_back(std::move(*dest));
  }
  return points;
}

}  // namespace engine
