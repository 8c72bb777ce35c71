// Reading the text of `load -i`: which transport it names, how the rest of
// it splits, and the name an image loaded from it gets by default.
#include "image/transport.h"

#include "image/codec.h"
#include "sys/format.h"
#include "sys/path.h"
#include "sys/text.h"
#include "sys/unicode.h"

namespace image {
namespace {

// What names the image in a reference that skopeo copies: for a containers
// storage, what follows the store's [DRIVER@ROOT+RUNROOT:OPTIONS] when it
// names one.
std::string_view imagePart(const Reference& ref) {
  std::string_view rest = std::string_view(ref.text).substr(ref.transport->prefix.size());
  if (ref.transport->naming == Naming::Storage && rest.starts_with('[')) {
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
  if (ref.transport->naming == Naming::Local) return ImageNameFromArchive(ref.path);
  std::string_view repo = imagePart(ref);
  repo = repo.substr(0, repo.find('@'));
  if (size_t slash = repo.rfind('/'); slash != std::string_view::npos) repo.remove_prefix(slash + 1);
  return std::string(repo.substr(0, repo.find(':')));
}

}  // namespace

Reference readReference(std::string_view text) {
  const Transport& t = transportOf(text);
  Reference ref{&t, std::string(text), "", ""};
  switch (t.naming) {
    case Naming::Registry:
    case Naming::Storage: break;
    // A local reference is split at its first colon, as skopeo splits it:
    // the path comes before it, the image within the directory or archive
    // after it (a Docker tag holds colons of its own).
    case Naming::Local: {
      std::string_view rest = text.substr(t.prefix.size());
      const size_t colon = rest.find(':');
      ref.path = rest.substr(0, colon);
      if (colon != std::string_view::npos) ref.image = rest.substr(colon + 1);
      break;
    }
    case Naming::Archive: ref.path = text; break;
  }
  return ref;
}

sys::Status checkReference(const Reference& ref) {
  const Naming naming = ref.transport->naming;
  if (naming == Naming::Archive) return {};
  const bool empty = naming == Naming::Local ? ref.path.empty() : imagePart(ref).empty();
  if (empty)
    return sys::Fail(sys::Errorf("invalid image reference %q: nothing after %s", ref.text, ref.transport->prefix));
  return {};
}

bool IsReference(std::string_view text) { return transportOf(text).naming != Naming::Archive; }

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
  const Reference ref = readReference(input);
  if (ref.transport->naming == Naming::Archive) return ImageNameFromArchive(input);
  return checkReference(ref) ? referenceImageName(ref) : "";
}

}  // namespace image
