// Reading an image's configuration (image.h) from its config blob.
#pragma once

#include <cstddef>
#include <string_view>

#include "image/image.h"
#include "sys/error.h"

namespace image {

// What of a configuration a sandbox can be given. bwrap takes at most 9,000
// arguments: each Env entry costs three of them (--setenv KEY VALUE), each
// word of Entrypoint and Cmd one, kestrune's own part of the vector up to
// about 800 (a root on a tmpfs of 256 entries), and the rest is left for
// the user's -e, -v and --tmpfs, over 1,300 of them. The kernel passes
// at most 128 KiB as one argument or variable, NUL included, and a program
// gets at most a quarter of its stack limit (2 MiB by default) of them all,
// of which bwrap gets the caller's environment too.
inline constexpr std::size_t maxEnvEntries = 1000;
inline constexpr std::size_t maxCommandWords = 1000;
inline constexpr std::size_t maxArgumentBytes = (std::size_t{128} << 10) - 1;  // without its NUL
inline constexpr std::size_t maxCommandBytes = std::size_t{1} << 20;  // Env, Entrypoint and Cmd, each with its NUL
// The kernel changes to a directory named in fewer bytes than PATH_MAX alone.
inline constexpr std::size_t maxWorkingDirBytes = 4095;

// The configuration of a config blob. `what` names the blob in messages;
// the members at fault are quoted: an Env entry without "=" or with an
// empty key, a WorkingDir that is not absolute, a member of the wrong type,
// a NUL anywhere in what the sandbox would be given, and more than the
// limits above allow.
sys::Result<ImageConfig> parseImageConfig(std::string_view blob, std::string_view what);

}  // namespace image
