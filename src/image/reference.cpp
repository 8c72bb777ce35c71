#include "image/image.h"

#include "image/codec.h"
#include "sys/format.h"
#include "sys/path.h"
#include "sys/text.h"
#include "sys/unicode.h"

namespace image {
namespace {

struct Prefix {
  std::string_view text;
  Transport transport;
};

constexpr Prefix prefixes[] = {
    {"docker://", Transport::Docker},
    {"containers-storage:", Transport::ContainersStorage},
    {"oci:", Transport::Oci},
    {"oci-archive:", Transport::OciArchive},
    {"docker-archive:", Transport::DockerArchive},
};

std::string_view transportPrefix(Transport t) {
  for (const Prefix& p : prefixes)
    if (p.transport == t) return p.text;
  return "";
}

// What names the image in a reference that skopeo copies: for
// containers-storage:, what follows the store's [DRIVER@ROOT+RUNROOT:OPTIONS]
// when it names one.
std::string_view imagePart(const Reference& ref) {
  std::string_view rest = std::string_view(ref.text).substr(transportPrefix(ref.transport).size());
  if (ref.transport == Transport::ContainersStorage && rest.starts_with('[')) {
    const size_t close = rest.find(']');
    rest = close == std::string_view::npos ? std::string_view() : rest.substr(close + 1);
  }
  return rest;
}

// The name an image loaded from `ref` gets when none is given: the
// repository's last component for docker:// (docker://r.example/library/debian:bookworm
// gives debian) and containers-storage: (containers-storage:[vfs@/s+/r]localhost/app:v1
// gives app), else the name of the directory or file as for an archive.
std::string referenceImageName(const Reference& ref) {
  if (!CopiedBySkopeo(ref)) return ImageNameFromArchive(ref.path);
  std::string_view repo = imagePart(ref);
  repo = repo.substr(0, repo.find('@'));
  if (size_t slash = repo.rfind('/'); slash != std::string_view::npos) repo.remove_prefix(slash + 1);
  return std::string(repo.substr(0, repo.find(':')));
}

}  // namespace

std::optional<Reference> AsReference(std::string_view input) {
  for (const Prefix& p : prefixes) {
    if (!input.starts_with(p.text)) continue;
    Reference ref{p.transport, std::string(input), "", ""};
    // A local reference is split at its first colon, as skopeo splits it:
    // the path comes before it, the image within the directory or archive
    // after it (a Docker tag holds colons of its own).
    if (!CopiedBySkopeo(ref)) {
      std::string_view rest = input.substr(p.text.size());
      const size_t colon = rest.find(':');
      ref.path = rest.substr(0, colon);
      if (colon != std::string_view::npos) ref.image = rest.substr(colon + 1);
    }
    return ref;
  }
  return std::nullopt;
}

sys::Status CheckReference(const Reference& ref) {
  std::string_view transport = transportPrefix(ref.transport);
  const bool empty = CopiedBySkopeo(ref) ? imagePart(ref).empty() : ref.path.empty();
  if (empty) return sys::Fail(sys::Errorf("invalid image reference %q: nothing after %s", ref.text, transport));
  return {};
}

std::string ImageNameFromArchive(std::string_view archive) {
  std::string name = sys::Base(archive);
  for (;;) {
    std::string_view ext = sys::Ext(name);
    if (ext.empty() || !IsArchiveExtension(ext)) break;
    name.resize(name.size() - ext.size());
  }
  return sys::ToLowerUTF8(name);
}

std::string DefaultImageName(std::string_view input) {
  const std::optional<Reference> ref = AsReference(input);
  if (!ref) return ImageNameFromArchive(input);
  return CheckReference(*ref) ? referenceImageName(*ref) : "";
}

}  // namespace image
