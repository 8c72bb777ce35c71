// Saving an image as one OCI image archive (image.h) that appears complete
// or not at all. The image is leased, as by a sandbox, so that rmi leaves it
// alone while it is read. An image built from layers that the store keeps
// is saved as those layers, so that the store that loads the file shares
// them with the images of the same base; any other as one layer of its tree.
#include <unistd.h>

#include "image/image.h"
#include "store/outfile.h"
#include "store/shared.h"
#include "store/store.h"
#include "sys/format.h"
#include "sys/path.h"

namespace store {
namespace {

// The layers of the image in `dir`, open as `dirFd`, when the caller's area
// keeps them all.
std::vector<std::string> keptLayers(int dirFd, const std::string& dir, const SharedArea& area) {
  auto layers = readImageLayers(dirFd, dir);
  if (!layers || layers->pool != area.uid()) return {};
  std::vector<std::string> digests;
  for (const image::LayerUsed& l : layers->layers) {
    if (!l.kept) return {};
    digests.push_back(l.digest);
  }
  if (!image::LayersKept(area.sharing(), dirFd, dir, digests)) return {};
  return digests;
}

}  // namespace

sys::Status Store::Save(std::string_view name, std::string_view file, const SaveObserver& observe) const {
  auto lease = Lease(name);
  if (!lease) return sys::Fail(lease.error());
  // No sandbox is set up on it: a replacing load need not wait.
  lease->SandboxStarted();
  const std::string dir = imageDir(name);
  // Held as a load holds it: no sweep takes the layers away while they are read.
  SharedArea area = SharedArea::Open(Root, Use::Read);
  const std::vector<std::string> layers = keptLayers(lease->Dir.get(), dir, area);
  std::uint64_t total = 0;
  if (observe) {
    if (layers.empty()) {
      auto size = image::TreeSize(lease->Root.get(), lease->RootFS);
      if (!size) return sys::Fail(size.error());
      total = *size;
    } else if (auto listed = readImageLayers(lease->Dir.get(), dir)) {
      for (const image::LayerUsed& l : listed->layers) total += static_cast<std::uint64_t>(l.size);
    }
    observe(0, total);
  }
  // A stream's archive is made in the store first, which has room for the image.
  auto out = OutFile::Open(std::string(file), sys::Join({Root, "images"}));
  if (!out) return sys::Fail(out.error());
  auto told = [&](std::uint64_t read) {
    if (observe) observe(read, total);
  };
  // The configuration lies beside the root filesystem, in whichever store
  // holds the image.
  const image::ArchiveFile archive{out->fd(), out->path(), out->Flushed()};
  auto written =
      layers.empty()
          ? image::WriteOciArchive(archive, lease->Root.get(), lease->RootFS, lease->Dir.get(), dir, name, told)
          : image::WriteOciArchiveOfLayers(archive, area.sharing(), lease->Dir.get(), dir, layers, name, told);
  if (!written) return written;
  if (observe) observe(total, total);
  return out->Commit();
}

}  // namespace store
