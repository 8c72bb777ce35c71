// Device nodes in image contents (RemoveDeviceNodes, image.h, for a tree
// that tar unpacked).
//
// Permissions need no walk: imports unpack without restoring the archive's
// set-user-ID, set-group-ID and sticky bits, under the caller's umask, as
// tar does for every user but root (--no-same-permissions); the layers of
// an image get their modes from us, by the same rule.
#pragma once

#include <sys/stat.h>

namespace image {

// Whether an entry of this kind may be unpacked at all: device nodes may not.
constexpr bool keptKind(mode_t mode) { return !S_ISCHR(mode) && !S_ISBLK(mode); }

}  // namespace image
