// Reading the JSON documents of an image: OCI image indexes and manifests,
// Docker manifest lists and schema 2 manifests, and the manifest.json and
// image config of a Docker archive. Everything here is text in, records
// out; layout.h finds the documents and checks their digests.
//
// The documents come from whoever made the image, so every member is
// checked for its type before it is used, and a digest that is not a
// well-formed sha256 is refused here, before it can name a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/codec.h"
#include "sys/error.h"

namespace image {

// How a layer blob is compressed: by `codec`, or not at all when it is null.
// For Docker archives, whose manifest does not say, `detect` leaves it to
// the blob's first bytes.
struct Compression {
  const CodecInfo* codec = nullptr;
  bool detect = false;
  bool operator==(const Compression&) const = default;
};

// Manifests, indexes and configs are a few KiB; a document larger than this
// is not one, and reading it would only cost memory.
inline constexpr std::int64_t maxDocument = 4 << 20;

struct Platform {
  std::string os;
  std::string architecture;
  std::string variant;
  // "linux/arm64/v8", or "linux/amd64" without a variant.
  std::string Text() const;
};

// The platform this binary runs programs for, named as images name it.
const Platform& hostPlatform();

struct Descriptor {
  std::string mediaType;
  std::string digest;  // always well-formed (isSha256Digest)
  std::int64_t size = -1;
  std::optional<Platform> platform;
  std::string refName;  // the org.opencontainers.image.ref.name annotation
};

inline constexpr std::string_view ociIndexMediaType = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view ociManifestMediaType = "application/vnd.oci.image.manifest.v1+json";

bool isIndexMediaType(std::string_view mediaType);
bool isManifestMediaType(std::string_view mediaType);
// The compression of a layer media type; nullopt for one that is not a
// layer kestrune can unpack (encrypted, foreign to tar, unknown).
std::optional<Compression> layerCompression(std::string_view mediaType);

// The manifests of an OCI index.json or image index, or of a Docker
// manifest list. `what` names the document in messages.
sys::Result<std::vector<Descriptor>> parseIndex(std::string_view text, std::string_view what);
// The layers of an OCI image manifest or a Docker schema 2 manifest, in order.
sys::Result<std::vector<Descriptor>> parseManifestLayers(std::string_view text, std::string_view what);
// The same manifest with its config descriptor, when it names one (an empty
// digest when not).
struct ImageManifest {
  Descriptor config;
  std::vector<Descriptor> layers;
};
sys::Result<ImageManifest> parseManifest(std::string_view text, std::string_view what);

// The entry of `entries` to use on `host`: the best platform match, or the
// only entry when none names a platform. Fails when nothing matches or more
// than one image is left to choose from; `pick` then tells how to name one
// ("oci-archive:FILE:REF").
sys::Result<const Descriptor*> chooseManifest(const std::vector<Descriptor>& entries, const Platform& host,
                                              std::string_view what, std::string_view pick = "oci-archive:FILE:REF");

// One image of a Docker archive's manifest.json.
struct DockerImage {
  std::string config;               // file in the archive
  std::vector<std::string> layers;  // files in the archive, in order
  std::vector<std::string> repoTags;
};
// The images of a manifest.json, or an error when the text is not one.
sys::Result<std::vector<DockerImage>> parseDockerManifest(std::string_view text);
// The rootfs.diff_ids of an image config: the sha256 of each uncompressed layer.
sys::Result<std::vector<std::string>> parseDiffIDs(std::string_view text, std::string_view what);

}  // namespace image
