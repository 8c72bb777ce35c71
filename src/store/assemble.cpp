/*
 * Turns an image layout in a staging directory into a root filesystem. assembleIfLayered gets the
 * layout by renaming what was unpacked as rootfs, assembleReference by a copy with skopeo; both
 * then go through build, which has assembleImage apply the layers and then clears away layout and
 * scratch. assembleImage itself knows nothing of staging, only a layout and a target. The first
 * step that fails ends the work, and nothing done so far is undone here.
 */
#include "store/assemble.h"

#include <fcntl.h>

#include <cerrno>

#include "store/internal.h"
#include "store/layer.h"
#include "store/skopeo.h"
#include "store/tree.h"
#include "sys/format.h"
#include "sys/fs.h"
#include "sys/path.h"

namespace store {
namespace {

// Builds STAGING/rootfs from STAGING/layout, then removes what only the
// build needed.
sys::Status build(const std::string& staging, LayoutKind kind, const std::string& source, const LoadObserver& observe) {
  const std::string layout = sys::Join({staging, "layout"});
  if (auto built = assembleImage(layout, kind, sys::Join({staging, "rootfs"}), observe); !built)
    return sys::Fail(sys::Errorf("unpacking %s failed: %w", source, built.error()));
  // Reached only when every layer is in place; after a failure both directories stay for the
  // caller to clear.
  if (auto removed = sys::RemoveAll(layout); !removed) return removed;
  return sys::RemoveAll(sys::Join({staging, "scratch"}));
}

}  // namespace

sys::Status assembleImage(const std::string& layout, LayoutKind kind, const std::string& rootfs,
                          const LoadObserver& observe) {
  sys::Fd layoutFd(::open(layout.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!layoutFd) return sys::Fail(sys::PathError("open", layout, errno));
  auto layers = imageLayers(layoutFd.get(), kind);
  if (!layers) return sys::Fail(layers.error());
  auto tree = Tree::Open(rootfs);
  if (!tree) return sys::Fail(tree.error());
  for (size_t i = 0; i < layers->size(); ++i) {
    BlobObserver read;
    if (observe)
      read = [&, i](std::uint64_t done, std::uint64_t size) {
        LoadProgress p;
        p.Doing = LoadProgress::Step::Applying;
        p.Read = done;
        p.Size = size;
        // Counted from 1: with three layers, i = 2 reports layer 3 of 3.
        p.Layer = i + 1;
        p.Layers = layers->size();
        observe(p);
      };
    if (auto applied = applyLayer(*tree, layoutFd.get(), (*layers)[i], read); !applied) return applied;
  }
  return tree->finish();
}

sys::Status assembleIfLayered(const std::string& staging, const std::string& source, const LoadObserver& observe) {
  const std::string rootfs = sys::Join({staging, "rootfs"});
  auto kind = detectLayout(rootfs);
  if (!kind) return sys::Fail(kind.error());
  if (*kind == LayoutKind::Flat) return {};
  // The layout was unpacked under the name rootfs, so it has to move away before an empty rootfs
  // can be made there for the layers.
  if (auto moved = sys::RenameNoReplace(rootfs, sys::Join({staging, "layout"})); !moved) return moved;
  if (auto made = sys::MkdirAll(rootfs, storeDirMode); !made) return made;
  return build(staging, *kind, source, observe);
}

sys::Status assembleReference(const Reference& ref, const std::string& staging, sys::Passed lock,
                              const LoadObserver& observe) {
  auto copied =
      copyWithSkopeo(ref, staging, sys::Join({staging, "layout"}), sys::Join({staging, "scratch"}), lock, observe);
  if (!copied) return copied;
  return build(staging, LayoutKind::Oci, ref.text, observe);
}

}  // namespace store
