// A root filesystem that tar unpacked from a plain archive, kept in the
// shared area (record.h: keepArchiveTree) for the next load of the same
// archive: listTree says what the tree `rootfs` (open as `rootfsFd`) holds,
// cloneTree builds the empty directory `rootfs` again as the listing says
// from `source` (open as `sourceFd`, O_PATH will do), an image's tree that
// holds it, its files hard-linked (copied where links fail). cloneTree fails
// when `source` no longer holds what the listing names, so that the archive
// is unpacked anew. Both trees are reached through their descriptors alone.
#pragma once

#include <string>

#include "sys/error.h"

namespace image {

sys::Result<std::string> listTree(int rootfsFd, const std::string& rootfs);
sys::Status cloneTree(const std::string& listing, int sourceFd, const std::string& source, int rootfsFd,
                      const std::string& rootfs);

}  // namespace image
