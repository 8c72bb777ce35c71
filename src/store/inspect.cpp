// What the store knows of one image, for kestrune inspect.
#include <nlohmann/json.hpp>

#include <cerrno>

#include "image/image.h"
#include "store/internal.h"
#include "store/store.h"
#include "sys/fs.h"
#include "sys/path.h"
#include "sys/text.h"

namespace store {
namespace {

// image.json is a few hundred bytes; the store writes nothing larger.
constexpr std::size_t maxImageJSON = 64 << 10;

std::string stringMember(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

sys::Result<ImageInfo> Store::Inspect(std::string_view name) const {
  auto rootfs = RootFS(name);
  if (!rootfs) return sys::Fail(rootfs.error());
  auto image = openImage(*this, name);
  if (!image) return sys::Fail(image.error());
  ImageInfo info{std::string(name), "", "", "", std::nullopt};
  auto meta = readImageFile(*image, "image.json", maxImageJSON);
  if (!meta) return sys::Fail(meta.error());
  // An image made by hand may lack it; what it does not say stays empty.
  nlohmann::json doc = nlohmann::json::parse(*meta, nullptr, /*allow_exceptions=*/false);
  if (doc.is_object()) {
    info.Source = stringMember(doc, "source");
    info.CreatedAt = stringMember(doc, "createdAt");
  }
  auto digest = readImageFile(*image, image::ManifestDigestFile, 256);
  if (!digest) return sys::Fail(digest.error());
  info.ManifestDigest = std::string(sys::TrimSpace(*digest));
  auto config = image::ReadImageConfig(image->dirFd.get(), image->dir);
  if (!config) return sys::Fail(config.error());
  info.Config = std::move(*config);
  return info;
}

}  // namespace store
