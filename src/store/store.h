// The image store: plain directories below one root.
//
//   ROOT/images/NAME/rootfs           the image's root filesystem
//   ROOT/images/NAME/image.json       metadata written by the import
//   ROOT/images/NAME/config.json      the image's configuration, when it has one (image/image.h)
//   ROOT/images/NAME/manifest-digest  the digest of the manifest it was loaded from, when it has one
//   ROOT/images/NAME/layers           the layers it was built from, and whose area keeps them (shared.h)
//   ROOT/images/NAME.tmp              staging directory of an import in progress
//   ROOT/images/.NAME.lock            held by the import of NAME
//   ROOT/images/.rmi~XXXXXXXX         an image being removed
//   ROOT/pool/UID/                    the layers and files that the loads of UID keep once (shared.h)
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image/image.h"
#include "sys/error.h"
#include "sys/fd.h"

namespace store {

// An image looked up for a sandbox, held against Remove for as long as the
// value lives (by a shared lock on its directory; a store that cannot lock
// still runs images), and against a load that would replace it until the
// sandbox on it has started.
class ImageLease {
 public:
  std::string RootFS;
  // RootFS, opened once (O_PATH) when the image was looked up: what a
  // sandbox is built on and a save reads, whatever the name leads to later.
  sys::Fd Root;
  // The image's directory, opened the same way, where its configuration was read.
  sys::Fd Dir;
  std::optional<image::ImageConfig> Config;  // of an image loaded with one

  // Once the sandbox is set up on Root (bwrap has mounted the very tree
  // that was leased and prepared), or never will be: from then on a load
  // may replace the image. A caller that starts no sandbox says so at once.
  void SandboxStarted() { starting_.reset(); }

 private:
  friend struct Store;
  ImageLease(std::string rootfs, sys::Fd root, sys::Fd dir)
      : RootFS(std::move(rootfs)), Root(std::move(root)), Dir(std::move(dir)) {}

  sys::Fd lock_;      // shared, on Dir: Remove refuses the image meanwhile
  sys::Fd starting_;  // shared, on RootFS itself, which a replacing load waits for
};

// A layer an image was built from.
struct LayerInfo {
  std::string Digest;  // of its uncompressed stream, or of the archive a root filesystem came in
  std::int64_t Size;
};

// What the store knows of an image.
struct ImageInfo {
  std::string Name;
  std::string Source;     // from image.json; empty when it does not say
  std::string CreatedAt;  // the same
  std::string ManifestDigest;
  std::optional<image::ImageConfig> Config;
  // Bottom first; empty for an image that does not record them (one loaded
  // by an earlier kestrune).
  std::vector<LayerInfo> Layers;
  // What its tree takes on disk, each file once, as du counts it: the part
  // that only this image holds, and the part it shares with other images.
  std::uint64_t BytesAlone = 0;
  std::uint64_t BytesShared = 0;
};

// How far an import has got, for a caller that shows progress.
using LoadProgress = image::LoadProgress;
using LoadObserver = image::LoadObserver;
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
  // How skopeo reaches a registry. VerifyTls false lets it copy from one
  // without TLS, or with a certificate it cannot verify; refused for every
  // other source.
  image::FetchOptions fetch;
};

enum class LoadResult { Loaded, AlreadyLoaded };

// The archive text that names standard input: `load -i -`. A file of that
// name is ./-.
inline constexpr std::string_view StandardInput = image::StandardInput;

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
  // rename, or not at all. "-" (standard output), a named pipe or a
  // character device gets it as a stream instead, and stays what it is.
  // The image is leased meanwhile.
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

}  // namespace store
