// Which image of an OCI layout or a Docker archive a load takes: the one
// that the REF of oci:DIR:REF, oci-archive:FILE:REF or docker-archive:FILE:REF
// names, or the sole one when no REF is given. The names come from the
// image's maker, so the messages quote them and show only a few.
#pragma once

#include <string_view>
#include <vector>

#include "image/manifest.h"
#include "sys/error.h"

namespace image {

// The entries of an OCI index that `ref` names: those whose ref name
// annotation is `ref`, or the one at @N (counted from 0); all of them for an
// empty `ref`. Several stay when one name stands for an image per platform.
// `what` names the index in messages.
sys::Result<std::vector<Descriptor>> entriesNamed(const std::vector<Descriptor>& entries, std::string_view ref,
                                                  std::string_view what);

// The image of a Docker archive's manifest.json that `ref` names: one of its
// RepoTags, compared as Docker compares names (busybox stands for
// docker.io/library/busybox:latest), or @N; the sole image for an empty `ref`.
sys::Result<const DockerImage*> dockerImageNamed(const std::vector<DockerImage>& images, std::string_view ref);

}  // namespace image
