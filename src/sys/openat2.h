// openat2(2), the lookup that the kernel can confine to a directory, for the
// callers that resolve names inside trees from outside (an image's root
// filesystem, an image layout).
#pragma once

#include <cstdint>

#include "sys/fd.h"

namespace sys {

// Opens `path` relative to the directory `dir` with the open `flags`
// (close-on-exec added) and the RESOLVE_* restrictions of `resolve`. On
// failure the Fd is empty and errno says why.
//
// A confined lookup (RESOLVE_IN_ROOT, RESOLVE_BENEATH) that steps through
// ".." fails with EAGAIN when anything anywhere on the system was renamed or
// mounted meanwhile: the kernel cannot then be sure the ".." stayed inside.
// Such a lookup is simply made again, here, so that no caller sees it.
Fd OpenAt2(int dir, const char* path, std::uint64_t flags, std::uint64_t resolve);

}  // namespace sys
