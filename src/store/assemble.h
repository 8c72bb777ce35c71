// Building an image's root filesystem from the layers of an image layout,
// in the staging directory of an import:
//
//   STAGING/layout   the OCI layout or Docker archive, while it is used
//   STAGING/scratch  skopeo's temporary files
//   STAGING/rootfs   the root filesystem being built
//
// Only rootfs and the configuration (config.h) stay when the build is done;
// on failure the import removes the whole staging directory and publishes
// nothing. An oci: directory is read where it lies and left as it is.
#pragma once

#include <string>

#include "store/layout.h"
#include "store/reference.h"
#include "store/store.h"
#include "sys/error.h"
#include "sys/proc.h"

namespace store {

// After tar unpacked an archive into STAGING/rootfs: when that is an OCI
// layout or a Docker archive rather than a root filesystem, moves it to
// STAGING/layout and builds the root filesystem from its layers instead.
// Errors read "unpacking SOURCE failed: ...".
sys::Status assembleIfLayered(const std::string& staging, const std::string& source, const LoadObserver& observe = {});

// After tar unpacked the file of an oci-archive: or docker-archive:
// reference into STAGING/rootfs: moves it to STAGING/layout and builds the
// root filesystem from the image that the reference's REF names.
sys::Status assembleArchive(const Reference& ref, const std::string& staging, const LoadObserver& observe = {});

// Builds STAGING/rootfs from the image of the OCI layout `dir` (the
// absolute path of an oci: reference) that the reference's REF names.
sys::Status assembleDirectory(const Reference& ref, const std::string& dir, const std::string& staging,
                              const LoadObserver& observe = {});

// Copies `ref` with skopeo to STAGING/layout, holding the import lock
// `lock` in skopeo too, and builds STAGING/rootfs from it.
sys::Status assembleReference(const Reference& ref, const std::string& staging, sys::Passed lock,
                              const LoadOptions& options = {});

// Applies the layers of the chosen image in `layout`, a layout of `kind`,
// bottom first, to the empty directory `rootfs`, telling an observer how
// far each has got, and makes the working directory its configuration
// names. Returns the image's config blob and manifest digest (no layers).
sys::Result<LayoutImage> assembleImage(const std::string& layout, LayoutKind kind, const ImageChoice& choice,
                                       const std::string& rootfs, const LoadObserver& observe = {});

}  // namespace store
