// Leases: the shared lock that a run holds on an image's directory while
// its sandbox lives, so that a removal refuses the image meanwhile, the one
// on its tree while the sandbox is set up, which a replacing load waits for,
// and the sweep after the last sandbox on a tree that a load replaced.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "image/image.h"
#include "store/internal.h"
#include "store/store.h"
#include "sys/fd.h"
#include "sys/path.h"

namespace store {

sys::Fd openImageDir(const std::string& path, int extraFlags) {
  return sys::Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | extraFlags));
}

bool stillNames(const std::string& path, int fd) {
  struct stat held, current;
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &current) == 0 && held.st_dev == current.st_dev &&
         held.st_ino == current.st_ino;
}

namespace {

// The image looked up, opened and locked for a sandbox; the locks are empty
// on a store that cannot lock.
struct Locked {
  std::string rootfs;
  sys::Fd root, dir;
  sys::Fd lock, starting;
};

sys::Result<Locked> lockImage(const Store& st, std::string_view name) {
  for (;;) {
    auto rootfs = st.RootFS(name);
    if (!rootfs) return sys::Fail(rootfs.error());
    auto image = openImage(st, name);
    // Removed since the look-up: the next look-up says so.
    if (!image && image.error().Is(ENOENT)) continue;
    if (!image) return sys::Fail(image.error());
    Locked locked{std::move(*rootfs), std::move(image->rootfsFd), std::move(image->dirFd), {}, {}};
    sys::Fd lock = reopenDir(locked.dir.get());
    // A store that cannot lock still runs images. A removal holds its lock
    // only while it takes the image away; waiting for it is short, and it
    // ends with the image either still here or gone.
    if (!lock || flockRetrying(lock.get(), LOCK_SH) != 0) return locked;
    sys::Fd starting = reopenDir(locked.root.get());
    // Replaced or removed since the look-up.
    if (!starting && errno == ENOENT) continue;
    if (starting && flockRetrying(starting.get(), LOCK_SH) != 0) starting.reset();
    if (stillNames(image->dir, lock.get()) && (!starting || stillNames(image->rootfs, starting.get()))) {
      locked.lock = std::move(lock);
      locked.starting = std::move(starting);
      return locked;
    }
  }
}

}  // namespace

sys::Result<ImageLease> Store::Lease(std::string_view name) const {
  auto locked = lockImage(*this, name);
  if (!locked) return sys::Fail(locked.error());
  ImageLease lease(std::move(locked->rootfs), std::move(locked->root), std::move(locked->dir));
  lease.lock_ = std::move(locked->lock);
  lease.starting_ = std::move(locked->starting);
  // Read under the lock: the image cannot go meanwhile.
  auto config = image::ReadImageConfig(lease.Dir.get(), imageDir(name));
  if (!config) return sys::Fail(config.error());
  lease.Config = std::move(*config);
  return lease;
}

void Store::Release(std::string_view name, ImageLease lease) const {
  if (!lease.lock_ || stillNames(imageDir(name), lease.lock_.get())) return;
  // A load replaced the image. Our own lock would keep the old tree from
  // us too, so it goes first; any other sandbox on the tree still keeps it.
  lease.lock_.reset();
  removeLeftovers(sys::Join({Root, "images"}));
}

}  // namespace store
