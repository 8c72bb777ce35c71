// Images made by hand for the tests: layer tars written entry by entry with
// libarchive (so that a test can name an entry "../x" or link it anywhere),
// OCI image layouts and Docker archives around them, and a listing of a
// tree to compare a loaded root filesystem with the one expected.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace images {

struct Entry {
  enum Kind { File, Dir, Symlink, HardLink, Fifo, CharDevice, BlockDevice } kind;
  std::string name;  // as the tar holds it, never cleaned
  std::string data;  // a file's content, a link's target
  int mode;
};
inline Entry File(std::string name, std::string data, int mode = 0644) {
  return {Entry::File, std::move(name), std::move(data), mode};
}
inline Entry Dir(std::string name, int mode = 0755) { return {Entry::Dir, std::move(name), "", mode}; }
inline Entry Symlink(std::string name, std::string target) {
  return {Entry::Symlink, std::move(name), std::move(target), 0777};
}
inline Entry HardLink(std::string name, std::string target) {
  return {Entry::HardLink, std::move(name), std::move(target), 0644};
}
inline Entry Fifo(std::string name) { return {Entry::Fifo, std::move(name), "", 0644}; }
inline Entry Device(std::string name, bool block = false) {
  return {block ? Entry::BlockDevice : Entry::CharDevice, std::move(name), "", 0666};
}

enum class Compress { None, Gzip, Zstd };

// A tar stream of exactly these entries, in this order.
std::string Tar(const std::vector<Entry>& entries, Compress compress = Compress::None);

// "sha256:" and the hex digest of `data`.
std::string Sha256(std::string_view data);

struct Layer {
  std::string data;
  std::string mediaType;
};
// A layer of these entries with the OCI media type of its compression.
Layer OciLayer(const std::vector<Entry>& entries, Compress compress = Compress::None);

// An uncompressed layer of the tree at `dir`, as tar makes it.
Layer DirLayer(const std::string& dir);

struct Image {
  std::vector<Layer> layers;
  std::string architecture;   // empty: this host's
  std::string config = "{}";  // the config's "config" member: Env, WorkingDir, Entrypoint, Cmd, Labels
};

// The image's config, layers and manifest as blobs of the OCI layout `dir`;
// returns the manifest's descriptor (JSON, with its platform).
std::string AddImage(const std::string& dir, const Image& image);
// An image index of these descriptors as a blob of `dir`; returns its descriptor.
std::string AddIndex(const std::string& dir, const std::vector<std::string>& descriptors);
// index.json (listing the descriptors, each under the ref name given, as
// JSON string content) and oci-layout.
void WriteIndexJSON(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& refsAndDescriptors);
// A whole layout holding `image` as "latest".
void WriteOciLayout(const std::string& dir, const Image& image);
// A Docker archive's files (manifest.json, config, one uncompressed tar per layer) in `dir`.
void WriteDockerArchive(const std::string& dir, const Image& image);
// The same for several images, each under its tag (as JSON string content:
// escapes are kept as written).
void WriteDockerArchive(const std::string& dir, const std::vector<std::pair<std::string, Image>>& tagged);

// One line per entry below `root`, sorted: path, kind, mode, then a file's
// content, a link's target, and "=PATH" for entries that share an inode
// with another one (PATH the first path of the inode).
std::string Listing(const std::string& root);

// The image the load tests build in every form: three layers (gzip, plain,
// zstd) with whiteouts, opaque directories (the marker before and after the
// layer's own entries), hard links within a layer and to a lower one, links
// on an entry's way, a file that becomes a directory and a directory that
// becomes a link, modes to keep and set-ID and sticky bits to drop, device
// nodes and a dev/ to leave out, and names absolute, dotted and not ASCII.
Image LayeredImage();
// Listing() of its root filesystem, loaded under the umask 022.
extern const char* const LayeredListing;

}  // namespace images
