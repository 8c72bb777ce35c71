// The readers of image documents (indexes, manifests, Docker archive
// manifests, configs) and the choice of an image for the host. Whatever the
// document, every digest they let through is a well-formed sha256, which is
// what keeps a digest from naming a file outside the layout; sizes are never
// below -1 (absent); the chosen entry is one of the document's, an index or an image
// manifest; a Docker archive's images have a config and named layers; a
// config that is refused says why in one line without a control character
// of the document's.
#include <string>

#include "fuzz_util.h"
#include "image/config.h"
#include "image/digest.h"
#include "image/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes(data, size);
  for (auto parse : {image::parseIndex, image::parseManifestLayers}) {
    auto entries = parse(text, "document");
    if (!entries) continue;
    for (const image::Descriptor& d : *entries) {
      fuzz::check(image::isSha256Digest(d.digest), "a descriptor with a malformed digest", d.digest);
      fuzz::check(d.size >= -1, "a size below -1 (absent)");
    }
    for (const image::Platform& host : {image::hostPlatform(), image::Platform{"linux", "arm", "v7"}}) {
      auto chosen = image::chooseManifest(*entries, host, "document");
      if (!chosen) continue;
      const image::Descriptor* d = *chosen;
      fuzz::check(d >= entries->data() && d < entries->data() + entries->size(), "the chosen entry is not listed");
      fuzz::check(image::isIndexMediaType(d->mediaType) || image::isManifestMediaType(d->mediaType),
                  "the chosen entry is neither an index nor a manifest", d->mediaType);
    }
  }
  if (auto images = image::parseDockerManifest(text)) {
    fuzz::check(!images->empty(), "a Docker manifest without images");
    for (const image::DockerImage& i : *images) {
      fuzz::check(!i.config.empty(), "an image without a config");
      for (const std::string& l : i.layers) fuzz::check(!l.empty(), "a layer without a name");
    }
  }
  if (auto config = image::parseImageConfig(text, "config"); !config) {
    const std::string& message = config.error().Message();
    for (char c : message)
      fuzz::check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "a control character in a refusal", message);
  }
  if (auto ids = image::parseDiffIDs(text, "config"))
    for (const std::string& id : *ids) fuzz::check(image::isSha256Digest(id), "a malformed diff ID", id);
  return 0;
}
