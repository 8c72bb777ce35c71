// Image references: docker://REGISTRY/REPO[:TAG|@DIGEST], which skopeo
// copies from the registry, containers-storage:[STORE]REF, which skopeo
// copies from podman's (or another tool's) containers storage, and
// oci:DIR[:REF], oci-archive:FILE[:REF] and docker-archive:FILE[:REF], which
// kestrune reads itself, as it reads an archive file: REF picks one image of
// several.
//
// Whether `load -i` got a reference or an archive path is decided by the text
// alone, never by what exists on disk: it is a reference exactly when it
// begins with one of those five transport names and its colon. Anything else
// is a path, so a file whose name begins that way is loaded as ./oci:NAME.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sys/error.h"

namespace store {

enum class Transport { Docker, ContainersStorage, Oci, OciArchive, DockerArchive };

struct Reference {
  Transport transport;
  std::string text;   // as given, which is what skopeo gets and image.json records
  std::string path;   // the directory or file of the local transports; empty for those of skopeo
  std::string image;  // the REF after the path's colon; empty for none and for those of skopeo
};

// True for the references that skopeo copies (docker://, containers-storage:);
// kestrune reads the others itself.
constexpr bool copiedBySkopeo(const Reference& ref) {
  return ref.transport == Transport::Docker || ref.transport == Transport::ContainersStorage;
}

// The reference `input` spells, or nullopt when it is an archive path.
std::optional<Reference> asReference(std::string_view input);
// Fails for a reference with nothing after its transport.
sys::Status checkReference(const Reference& ref);

// The name an image loaded from `ref` gets when none is given: the
// repository's last component for docker:// (docker://r.example/library/debian:bookworm
// gives debian) and containers-storage: (containers-storage:[vfs@/s+/r]localhost/app:v1
// gives app), else the name of the directory or file as for an archive.
std::string referenceImageName(const Reference& ref);

}  // namespace store
