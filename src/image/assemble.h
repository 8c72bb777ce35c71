// Applying the layers of an image layout to an empty root filesystem, in
// the staging directory of an import: the step that every build ends with
// when its transport fetched a layout.
#pragma once

#include <string>

#include "image/image.h"
#include "image/layout.h"
#include "sys/error.h"
#include "sys/fd.h"

namespace image {

// Where a build finds its layout: the entry `name` of the directory `at`
// (AT_FDCWD for the directory an oci: reference names, the staging
// directory's descriptor for one unpacked or copied into it), `path` in
// messages.
struct LayoutAt {
  int at;
  std::string name;
  std::string path;
};
// STAGING/layout.
LayoutAt stagingLayout(const Staging& staging);
// The entry `name` of the staging directory, a directory, opened for
// reading, never through a link.
sys::Result<sys::Fd> openInStaging(const Staging& staging, const char* name);
// STAGING/rootfs, as tar unpacked it, becomes STAGING/layout, and an empty
// STAGING/rootfs is made in its place.
sys::Result<LayoutAt> moveToLayout(const Staging& staging);

// Builds STAGING/rootfs from the image of `layout` (of `kind`) that `choice`
// picks, keeps the image's configuration beside it, and removes what only
// the build needed. Errors read "unpacking SOURCE failed: ...".
sys::Status assembleInStaging(const Staging& staging, const LayoutAt& layout, LayoutKind kind,
                              const ImageChoice& choice, const std::string& source, const LoadObserver& observe,
                              const Sharing& share, Built* built);

// Applies the layers of the chosen image in the layout open as `layoutFd`
// (O_PATH will do), a layout of `kind`, bottom first, to the empty directory
// `rootfs`, open as `rootfsFd`, telling an observer how far each has got,
// and makes the working directory its configuration names. Returns the
// image's config blob and manifest digest (no layers). Both trees are
// reached through their descriptors alone.
sys::Result<LayoutImage> assembleImage(int layoutFd, LayoutKind kind, const ImageChoice& choice, int rootfsFd,
                                       const std::string& rootfs, const LoadObserver& observe = {},
                                       const Sharing& share = {}, Built* built = nullptr);

}  // namespace image
