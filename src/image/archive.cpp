// Writing an image as one OCI image archive, all in one tar file: its layers,
// each zstd-compressed, its configuration, a manifest and index.json naming
// the image. An image whose layers the shared area keeps is written as those
// layers, their streams rebuilt byte for byte from the records and the pool,
// with its own configuration as it is; any other as a single layer of its
// root filesystem, with the configuration it was loaded with (its layers
// replaced by that one) or a minimal one for an image that came as a plain
// root filesystem.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "image/codec.h"
#include "image/compressor.h"
#include "image/digest.h"
#include "image/image.h"
#include "image/manifest.h"
#include "image/ociarchive.h"
#include "image/piecewriter.h"
#include "image/pool.h"
#include "image/record.h"
#include "image/treetar.h"
#include "sys/fd.h"
#include "sys/format.h"
#include "sys/fs.h"
#include "sys/path.h"

namespace image {
namespace {

// Kept in the order the image's own configuration has its members.
using Json = nlohmann::ordered_json;

constexpr std::string_view configMediaType = "application/vnd.oci.image.config.v1+json";

// The image's configuration file in `imageDir` (open as `dirFd`), nullopt
// when there is none. Read whole: it is the image's own, checked against its
// digest when it was loaded.
sys::Result<std::optional<std::string>> readConfigFile(int dirFd, const std::string& imageDir) {
  auto text = sys::ReadRegularFileAt(dirFd, std::string(ConfigFile), sys::Join({imageDir, ConfigFile}),
                                     static_cast<std::size_t>(maxDocument));
  if (!text && text.error().Is(ENOENT)) return std::optional<std::string>();
  if (!text) return sys::Fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

// The layer is compressed by the compressor (compressor.h).
std::string layerMediaType() {
  return "application/vnd.oci.image.layer.v1.tar+" + std::string(CodecOf(Codec::Zstd).layerSuffix);
}

std::string encode(const Json& doc) { return doc.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json descriptor(std::string_view mediaType, const BlobRef& blob) {
  return Json{{"mediaType", mediaType}, {"digest", blob.digest}, {"size", blob.size}};
}

// After the layers: the configuration, the manifest that lists it and
// `layers`, and the index that names the image `name`.
sys::Status finishArchive(OciArchiveWriter& archive, std::string_view configText, Json layers, std::string_view name) {
  auto config = archive.AddBlob(configText);
  if (!config) return sys::Fail(config.error());
  const Json manifestDoc = {{"schemaVersion", 2},
                            {"mediaType", ociManifestMediaType},
                            {"config", descriptor(configMediaType, *config)},
                            {"layers", std::move(layers)}};
  auto manifest = archive.AddBlob(encode(manifestDoc));
  if (!manifest) return sys::Fail(manifest.error());
  Json entry = descriptor(ociManifestMediaType, *manifest);
  entry["annotations"] = Json{{"org.opencontainers.image.ref.name", name}};
  const Json index = {{"schemaVersion", 2}, {"mediaType", ociIndexMediaType}, {"manifests", Json::array({entry})}};
  return archive.Finish(encode(index));
}

// The configuration the saved image carries: the image's own with its
// layers replaced by the one written here, or one that says no more than
// the platform. The history goes, as its entries describe layers that the
// saved image no longer has one by one.
sys::Result<std::string> configFor(int dirFd, const std::string& imageDir, const std::string& diffID) {
  Json config;
  const std::string path = sys::Join({imageDir, ConfigFile});
  auto text = readConfigFile(dirFd, imageDir);
  if (!text) return sys::Fail(text.error());
  if (const std::optional<std::string>& own = *text) {
    config = Json::parse(*own, nullptr, false);
    if (!config.is_object()) return sys::Fail(sys::Errorf("%s is not an image configuration", path));
    config.erase("history");
  } else {
    config["architecture"] = hostPlatform().architecture;
    if (!hostPlatform().variant.empty()) config["variant"] = hostPlatform().variant;
    config["os"] = hostPlatform().os;
  }
  config["rootfs"] = Json{{"type", "layers"}, {"diff_ids", Json::array({diffID})}};
  return encode(config);
}

}  // namespace

sys::Status WriteOciArchive(const ArchiveFile& file, int rootfsFd, const std::string& rootfs, int configDirFd,
                            const std::string& configDir, std::string_view name, const TarObserver& observe) {
  OciArchiveWriter archive(file);
  if (auto begun = archive.Begin(); !begun) return begun;

  if (auto started = archive.StartBlob(); !started) return started;
  auto zstd = Compressor::Start(file.fd);
  if (!zstd) return sys::Fail(zstd.error());
  auto diffID = writeTree(
      rootfsFd, rootfs,
      [&](std::string_view piece) -> sys::Status {
        if (auto written = zstd->Write(piece); !written) return written;
        return archive.BlobFailure();
      },
      observe);
  // The compressor's own failure explains a failed write to it.
  auto compressed = zstd->Finish();
  if (!compressed) return compressed;
  if (!diffID) return sys::Fail(diffID.error());
  auto layer = archive.EndBlob();
  if (!layer) return sys::Fail(layer.error());

  auto configText = configFor(configDirFd, configDir, *diffID);
  if (!configText) return sys::Fail(configText.error());
  return finishArchive(archive, *configText, Json::array({descriptor(layerMediaType(), *layer)}), name);
}

bool LayersKept(const Sharing& share, int configDirFd, const std::string& configDir,
                const std::vector<std::string>& diffIDs) {
  if (share.area < 0 || diffIDs.empty()) return false;
  auto text = readConfigFile(configDirFd, configDir);
  if (!text) return false;
  const std::optional<std::string>& own = *text;
  if (!own) return false;
  auto ids = parseDiffIDs(*own, ConfigFile);
  if (!ids || *ids != diffIDs) return false;
  const KeptLayers kept = keptLayers(share.area);
  return std::ranges::all_of(diffIDs, [&](const std::string& d) { return kept.contains(std::string(digestHex(d))); });
}

sys::Status WriteOciArchiveOfLayers(const ArchiveFile& file, const Sharing& share, int configDirFd,
                                    const std::string& configDir, const std::vector<std::string>& diffIDs,
                                    std::string_view name, const TarObserver& observe) {
  OciArchiveWriter archive(file);
  if (auto begun = archive.Begin(); !begun) return begun;
  Pool pool(share.area);
  Json layers = Json::array();
  std::uint64_t written = 0;
  auto next = std::chrono::steady_clock::now();
  for (const std::string& diffID : diffIDs) {
    auto opened = SplitReplay::Open(share.area, diffID, pool);
    if (!opened) return sys::Fail(opened.error());
    std::optional<SplitReplay>& replay = *opened;
    if (!replay) return sys::Fail(sys::Errorf("the store no longer keeps layer %s", diffID));
    if (auto started = archive.StartBlob(); !started) return started;
    auto zstd = Compressor::Start(file.fd);
    if (!zstd) return sys::Fail(zstd.error());
    const PieceWriter::Sink toZstd = [&](std::string_view piece) -> sys::Status {
      if (auto sent = zstd->Write(piece); !sent) return sent;
      return archive.BlobFailure();
    };
    PieceWriter stream(toZstd);
    sys::Status piped;
    for (;;) {
      const void* piece;
      const std::int64_t n = replay->read(&piece);
      if (n < 0) {
        piped = sys::Fail(replay->failure().value_or(sys::Error("cannot read the kept layer")));
        break;
      }
      if (n == 0) break;
      if (piped = stream.Put(std::string_view(static_cast<const char*>(piece), static_cast<size_t>(n))); !piped) break;
      written += static_cast<std::uint64_t>(n);
      if (observe && std::chrono::steady_clock::now() >= next) {
        observe(written);
        next = std::chrono::steady_clock::now() + ProgressInterval;
      }
    }
    auto streamed = piped ? stream.Close() : sys::Result<std::string>(sys::Fail(piped.error()));
    // The compressor's own failure explains a failed write to it.
    if (auto compressed = zstd->Finish(); !compressed) return compressed;
    if (!streamed) return sys::Fail(streamed.error());
    // What the pool gave back is what the layer's name says, or nothing is saved.
    if (*streamed != diffID) return sys::Fail(sys::Errorf("the store's copy of layer %s has changed", diffID));
    auto layer = archive.EndBlob();
    if (!layer) return sys::Fail(layer.error());
    layers.push_back(descriptor(layerMediaType(), *layer));
  }
  auto configText = readConfigFile(configDirFd, configDir);
  if (!configText) return sys::Fail(configText.error());
  const std::optional<std::string>& ownConfig = *configText;
  if (!ownConfig) return sys::Fail(sys::Errorf("%s has no %s", configDir, ConfigFile));
  return finishArchive(archive, *ownConfig, std::move(layers), name);
}

}  // namespace image
