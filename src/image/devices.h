// Device nodes in image contents.
//
// Permissions need no walk: imports unpack without restoring the archive's
// set-user-ID, set-group-ID and sticky bits, under the caller's umask, as
// tar does for every user but root (--no-same-permissions); the layers of
// an image get their modes from us, by the same rule.
#pragma once

#include <sys/stat.h>

#include <string>

#include "sys/error.h"

namespace image {

// Whether an entry of this kind may be unpacked at all: device nodes may not.
constexpr bool keptKind(mode_t mode) { return !S_ISCHR(mode) && !S_ISBLK(mode); }

// Device nodes in a root filesystem that root's tar unpacked. tar run by
// root makes the nodes an archive holds; inside the sandbox they do nothing
// (it mounts its own /dev, and its user namespace may not open them), but
// outside it a disk that everyone may write works for anyone who can reach
// the store. Other users' tar cannot make them at all and fails instead.
//
// Removes every device node below the directory `root`, open for reading as
// `rootFd`, never following a link, also in trees deeper than a path can
// name. Errors name the entry: "unlinkat PATH: REASON", "open PATH: REASON".
sys::Status removeDeviceNodes(int rootFd, const std::string& root);

}  // namespace image
