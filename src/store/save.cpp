// Saving an image as one OCI image archive (image.h) that appears complete
// or not at all. The image is leased, as by a sandbox, so that rmi leaves it
// alone while it is read.
#include "image/image.h"
#include "store/outfile.h"
#include "store/store.h"
#include "sys/format.h"
#include "sys/path.h"

namespace store {

sys::Status Store::Save(std::string_view name, std::string_view file, const SaveObserver& observe) const {
  auto lease = Lease(name);
  if (!lease) return sys::Fail(lease.error());
  // No sandbox is set up on it: a replacing load need not wait.
  lease->starting.reset();
  std::uint64_t total = 0;
  if (observe) {
    auto size = image::TreeSize(lease->Root.get(), lease->RootFS);
    if (!size) return sys::Fail(size.error());
    total = *size;
    observe(0, total);
  }
  // A stream's archive is made in the store first, which has room for the image.
  auto out = OutFile::Open(std::string(file), sys::Join({Root, "images"}));
  if (!out) return sys::Fail(out.error());
  // The configuration lies beside the root filesystem, in whichever store
  // holds the image.
  auto written = image::WriteOciArchive(out->fd(), out->path(), lease->Root.get(), lease->RootFS, lease->Dir.get(),
                                        imageDir(name), name, [&](std::uint64_t read) {
                                          if (observe) observe(read, total);
                                        });
  if (!written) return written;
  if (observe) observe(total, total);
  return out->Commit();
}

}  // namespace store
