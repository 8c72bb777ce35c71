// Applying the layers of an image layout to an empty root filesystem: the
// step that every assemble* of image.h ends with.
#pragma once

#include <string>

#include "image/image.h"
#include "image/layout.h"
#include "sys/error.h"

namespace image {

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
