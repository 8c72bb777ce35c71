// What an image's maker configured it to run with, kept from the config blob
// of an OCI image or Docker archive:
//
//   ROOT/images/NAME/config.json      the config blob, byte for byte
//   ROOT/images/NAME/manifest-digest  the digest of the manifest it was loaded
//                                     from and a line feed (not for a Docker
//                                     archive, which has no manifest)
//
// Images unpacked from a root filesystem archive have neither file. The
// blob comes from whoever made the image: every member is checked for its
// type and content before it is used, at load and again at every run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/error.h"

namespace store {

inline constexpr std::string_view configFile = "config.json";
inline constexpr std::string_view manifestDigestFile = "manifest-digest";

struct ImageConfig {
  std::vector<std::pair<std::string, std::string>> Env;  // KEY and VALUE, in order
  std::string WorkingDir;                                // empty or absolute
  std::vector<std::string> Entrypoint;
  std::vector<std::string> Cmd;
  std::string User;  // shown, never applied
  std::vector<std::pair<std::string, std::string>> Labels;
  std::string Architecture;
  std::string OS;
};

// The configuration of a config blob. `what` names the blob in messages;
// the members at fault are quoted: an Env entry without "=" or with an
// empty key, a WorkingDir that is not absolute, a member of the wrong type,
// a NUL anywhere in what the sandbox would be given.
sys::Result<ImageConfig> parseImageConfig(std::string_view blob, std::string_view what);

// The configuration kept in the image directory `dir`; nullopt for an image
// that has none.
sys::Result<std::optional<ImageConfig>> readImageConfig(const std::string& dir);

}  // namespace store
