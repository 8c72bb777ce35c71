// Reading an image's configuration (image.h) from its config blob.
#pragma once

#include <string_view>

#include "image/image.h"
#include "sys/error.h"

namespace image {

// The configuration of a config blob. `what` names the blob in messages;
// the members at fault are quoted: an Env entry without "=" or with an
// empty key, a WorkingDir that is not absolute, a member of the wrong type,
// a NUL anywhere in what the sandbox would be given.
sys::Result<ImageConfig> parseImageConfig(std::string_view blob, std::string_view what);

}  // namespace image
