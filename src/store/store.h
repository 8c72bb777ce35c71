// The image store: plain directories below one root.
//
//   ROOT/images/NAME/rootfs      the image's root filesystem
//   ROOT/images/NAME/image.json  metadata written by the import
//   ROOT/images/NAME/config.json the image's configuration, when it has one (config.h)
//   ROOT/images/NAME.tmp         staging directory of an import in progress
//   ROOT/images/.rmi~XXXXXXXX    an image being removed
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/config.h"
#include "sys/error.h"
#include "sys/fd.h"

namespace store {

// An image looked up for a sandbox, with a shared lock on its directory that
// keeps Remove away for as long as the value lives. `lock` is empty on a
// store that cannot lock; such a store still runs images.
struct ImageLease {
  std::string RootFS;
  sys::Fd lock;
  std::optional<ImageConfig> Config;  // of an image loaded with one
};

// What the store knows of an image.
struct ImageInfo {
  std::string Name;
  std::string Source;     // from image.json; empty when it does not say
  std::string CreatedAt;  // the same
  std::string ManifestDigest;
  std::optional<ImageConfig> Config;
};

// How far an import has got, for a caller that shows progress.
struct LoadProgress {
  enum class Step {
    Reading,   // tar reads the archive: Read of its Size bytes, Size 0 on standard input
    Copying,   // skopeo copies the reference Source: Read bytes so far
    Applying,  // layer number Layer of Layers: Read of its blob's Size bytes
  };
  Step Doing = Step::Reading;
  std::uint64_t Read = 0;
  std::uint64_t Size = 0;
  std::size_t Layer = 0;
  std::size_t Layers = 0;
  std::string_view Source;
};
// Called a few times a second while tar unpacks a regular file, while
// skopeo copies an image, and while the layers of an image are applied,
// also once as each layer begins.
using LoadObserver = std::function<void(const LoadProgress&)>;
// Told how many of the `total` bytes of an image's files a save has read:
// at its start, a few times a second, and at its end.
using SaveObserver = std::function<void(std::uint64_t read, std::uint64_t total)>;

// What a load does when an image of the name is already in the store.
enum class OnExisting {
  Refuse,   // fail with "image ... already exists"
  Keep,     // leave it, and report AlreadyLoaded
  Replace,  // publish the new image in its place
};

struct LoadOptions {
  OnExisting existing = OnExisting::Refuse;
  LoadObserver observe;
  // False lets skopeo copy from a registry without TLS, or with a
  // certificate it cannot verify; refused for every other source.
  bool verifyTls = true;
};

enum class LoadResult { Loaded, AlreadyLoaded };

// The archive text that names standard input: `load -i -`. A file of that
// name is ./-.
inline constexpr std::string_view StandardInput = "-";

struct Store {
  std::string Root;

  // The image's rootfs directory, or an error telling how to load it. A
  // reserved name is a missing image.
  sys::Result<std::string> RootFS(std::string_view name) const;
  // Valid image names in ascending byte order; an absent store is empty.
  sys::Result<std::vector<std::string>> List() const;
  // Imports `archive` (an archive's path or an image reference) as the
  // image `name`, published by one rename. An image being imported under
  // the name by another process is waited for first. A replaced image's
  // tree is deleted once no sandbox runs on it.
  sys::Result<LoadResult> Load(std::string_view archive, std::string_view name, const LoadOptions& options = {}) const;
  // Writes the image `name` to the file `file` as an OCI image archive that
  // Load reads back as the same image; the file appears complete, by one
  // rename, or not at all. The image is leased meanwhile.
  sys::Status Save(std::string_view name, std::string_view file, const SaveObserver& observe = {}) const;
  // RootFS and the image's configuration, held until the lease is dropped.
  sys::Result<ImageLease> Lease(std::string_view name) const;
  // Drops the lease of a sandbox that has ended. When a load replaced the
  // image meanwhile and this was the last sandbox on the old tree, deletes
  // that tree.
  void Release(std::string_view name, ImageLease lease) const;
  // The image's metadata and configuration; fails as RootFS does.
  sys::Result<ImageInfo> Inspect(std::string_view name) const;
  // Takes the image out of the store by one rename, then deletes its files.
  // Refuses an image that is being imported or that a sandbox runs on.
  // Also deletes what earlier removals left behind when interrupted.
  sys::Status Remove(std::string_view name) const;

  std::string imageDir(std::string_view name) const;
};

// $KESTRUNE_HOME, else $HOME/.kestrune; absolute as given, a relative one
// joined onto the current directory.
sys::Result<Store> Default();

// The stores a user's commands look in: their own, then the further stores
// that $KESTRUNE_STORES lists (colon-separated, searched in that order),
// which others keep and which are only read from. Images are loaded into
// the user's own store only; a name is looked up in the user's own store
// first, so it hides the same name further on.
struct Stores {
  Store Own;
  std::vector<Store> Further;  // without the user's own, each once

  // The first store that holds the image, so that a sandbox can run on it;
  // the user's own (whose errors tell how to load it) when none does.
  const Store& Holding(std::string_view name) const;
  // The names of every store, each once, in ascending byte order.
  sys::Result<std::vector<std::string>> List() const;
  // Store::Remove in the store that holds the image; a further store that
  // does not let the user remove it says so.
  sys::Status Remove(std::string_view name) const;
};

// Default and $KESTRUNE_STORES; relative entries are made absolute as for
// $KESTRUNE_HOME, empty ones skipped.
sys::Result<Stores> DefaultStores();

// The archive's base name without its archive and compression extensions,
// lower-cased. Never fails; the result may be empty or invalid.
std::string ImageNameFromArchive(std::string_view archive);

// The name `load -i INPUT` gives an image when none is given: for an image
// reference (docker://, oci:, oci-archive:, docker-archive:) the repository's
// last component or the name of its file, else ImageNameFromArchive. Never
// fails; the result may be empty or invalid.
std::string DefaultImageName(std::string_view input);

// The image-name pattern ^[a-z0-9][a-z0-9._-]*$, as a table built at compile
// time: nothing to construct when the process starts.
class NamePattern {
 public:
  constexpr NamePattern() {
    for (char c = 'a'; c <= 'z'; ++c)
      first_[static_cast<unsigned char>(c)] = rest_[static_cast<unsigned char>(c)] = true;
    for (char c = '0'; c <= '9'; ++c)
      first_[static_cast<unsigned char>(c)] = rest_[static_cast<unsigned char>(c)] = true;
    for (char c : {'.', '_', '-'}) rest_[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool Match(std::string_view s) const {
    if (s.empty() || !first_[static_cast<unsigned char>(s[0])]) return false;
    return std::ranges::all_of(s.substr(1), [this](char c) { return rest_[static_cast<unsigned char>(c)]; });
  }

 private:
  bool first_[256] = {};
  bool rest_[256] = {};
};

inline constexpr NamePattern nameRe;

// Names the store keeps for itself: the staging directory of an import of
// NAME is NAME.tmp. Such names are never images.
inline constexpr std::string_view stagingSuffix = ".tmp";

// How a name fares under the naming rule, in the order the rule is told.
enum class NameCheck { Valid, BadCharacters, Reserved };
constexpr NameCheck checkName(std::string_view name) {
  if (!nameRe.Match(name)) return NameCheck::BadCharacters;
  if (name.ends_with(stagingSuffix)) return NameCheck::Reserved;
  return NameCheck::Valid;
}
// True for exactly the names an image can have.
constexpr bool validName(std::string_view name) { return checkName(name) == NameCheck::Valid; }

}  // namespace store
