// What the store knows of one image, for kestrune inspect.
#include <nlohmann/json.hpp>

#include <cerrno>

#include "image/image.h"
#include "store/store.h"
#include "sys/fs.h"
#include "sys/path.h"
#include "sys/text.h"

namespace store {
namespace {

// image.json is a few hundred bytes; the store writes nothing larger.
constexpr std::size_t maxImageJSON = 64 << 10;

// A small file of the image directory; the empty text when it is missing.
sys::Result<std::string> optionalFile(const std::string& path, std::size_t limit) {
  auto text = sys::ReadFile(path, limit);
  if (!text && text.error().Is(ENOENT)) return std::string();
  return text;
}

std::string stringMember(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

sys::Result<ImageInfo> Store::Inspect(std::string_view name) const {
  auto rootfs = RootFS(name);
  if (!rootfs) return sys::Fail(rootfs.error());
  const std::string dir = sys::Dir(*rootfs);
  ImageInfo info{std::string(name), "", "", "", std::nullopt};
  auto meta = optionalFile(sys::Join({dir, "image.json"}), maxImageJSON);
  if (!meta) return sys::Fail(meta.error());
  // An image made by hand may lack it; what it does not say stays empty.
  nlohmann::json doc = nlohmann::json::parse(*meta, nullptr, /*allow_exceptions=*/false);
  if (doc.is_object()) {
    info.Source = stringMember(doc, "source");
    info.CreatedAt = stringMember(doc, "createdAt");
  }
  auto digest = optionalFile(sys::Join({dir, image::ManifestDigestFile}), 256);
  if (!digest) return sys::Fail(digest.error());
  info.ManifestDigest = std::string(sys::TrimSpace(*digest));
  auto config = image::ReadImageConfig(dir);
  if (!config) return sys::Fail(config.error());
  info.Config = std::move(*config);
  return info;
}

}  // namespace store
