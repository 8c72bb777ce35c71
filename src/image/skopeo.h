// Copying an image from a registry or a containers storage into the staging
// directory as an OCI image layout, with the host's skopeo. Local layouts and
// archives never go through skopeo: kestrune reads them itself. Credentials, mirrors, insecure
// registries and the signature policy are skopeo's own configuration:
// nothing of kestrune's is added to it.
#pragma once

#include <string>
#include <string_view>

#include "image/image.h"
#include "image/record.h"
#include "image/transport.h"
#include "sys/error.h"
#include "sys/proc.h"

namespace image {

// Copies `ref` to the new OCI layout STAGING/layout, with STAGING/scratch
// for skopeo's temporary files. skopeo gets the staging directory itself,
// passed to it, and reaches both through that descriptor's /proc/self/fd
// name, never through the staging directory's own name. `lock` is the
// import's lock, which skopeo holds too while it can still write. The
// observer is told how many bytes skopeo has written so far. When nothing
// more arrives for the fetch's stall limit, skopeo is stopped and the copy
// fails.
//
// The blobs of the layers in `kept` are not copied: skopeo takes a blob the
// layout already holds as copied, so each gets a file of its size there,
// with nothing in it, which the build never reads (it builds such a layer
// from its record).
sys::Status copyWithSkopeo(const Reference& ref, const Staging& staging, sys::Passed lock,
                           const FetchOptions& fetch = {}, const LoadObserver& observe = {},
                           const KeptLayers& kept = {});

// The one line that explains a failed skopeo run: the message of its fatal
// log line, else its last line of output; empty when it printed nothing.
std::string skopeoReason(std::string_view output);

}  // namespace image
