// Image formats: what the store asks of them. Reading what `load -i` names
// and building an image's root filesystem from it, as the transport that
// names it fetches and assembles it (with tar, with skopeo, or with
// kestrune's own layout reader); keeping layers, files and unpacked archive
// trees once in the loading user's area of the store (and sweeping what no
// image needs); the image configuration; the programs of the compressed
// formats; and writing an image out as an OCI image archive. Nothing here
// knows the store: the callers hand in the directories to work in, opened
// where it matters.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/error.h"
#include "sys/fd.h"
#include "sys/proc.h"

namespace image {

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

// How often a load tells its observer how far it got.
inline constexpr std::chrono::milliseconds ProgressInterval{200};

// What `load -i` reads an image from: an image reference, or else an
// archive file's path. The references are docker://REGISTRY/REPO[:TAG|@DIGEST],
// which skopeo copies from the registry, containers-storage:[STORE]REF,
// which skopeo copies from podman's (or another tool's) containers storage,
// and oci:DIR[:REF], oci-archive:FILE[:REF] and docker-archive:FILE[:REF],
// which kestrune reads itself, as it reads an archive file: REF picks one
// image of several. An archive file is a root filesystem, an OCI layout or
// a Docker archive, plain or compressed; StandardInput names the one that
// arrives on standard input.
//
// Whether `load -i` got a reference or an archive path is decided by the text
// alone, never by what exists on disk: it is a reference exactly when it
// begins with one of those five transport names and its colon. Anything else
// is a path, so a file whose name begins that way is loaded as ./oci:NAME.

// The text that names standard input: `load -i -`. A file of that name is ./-.
inline constexpr std::string_view StandardInput = "-";

// Whether `text` is an image reference rather than an archive path.
bool IsReference(std::string_view text);

// The archive's base name without its archive and compression extensions,
// lower-cased. Never fails; the result may be empty or invalid.
std::string ImageNameFromArchive(std::string_view archive);

// The name `load -i INPUT` gives an image when none is given: for an image
// reference (docker://, containers-storage:, oci:, oci-archive:, docker-archive:) the repository's
// last component or the name of its file, else ImageNameFromArchive. Never
// fails; the result may be empty or invalid.
std::string DefaultImageName(std::string_view input);

// A compressed format's own program, which tar runs for an archive
// compressed in it, and what cannot be unpacked without it.
struct FormatProgram {
  std::string_view Program;
  std::string_view Unusable;
};
// Those of the formats that cannot be unpacked without their own program,
// in the table's order.
std::vector<FormatProgram> FormatPrograms();

// How skopeo reaches a registry.
struct FetchOptions {
  bool VerifyTls = true;  // false: --src-tls-verify=false, for a registry without TLS
  // How long a copy may go without anything more arriving, from skopeo's
  // start on, before skopeo is stopped and the copy fails.
  std::chrono::seconds StallLimit{60};
};

// What the text of `load -i` names, read by ReadInput.
class Input {
 public:
  struct Parts;  // image/transport.h
  explicit Input(std::unique_ptr<Parts> parts);
  Input(Input&&) noexcept;
  Input& operator=(Input&&) noexcept;
  ~Input();

  // The file or directory that the input names on this host, made absolute
  // and found there, before anything is made for it: fails with "archive:
  // stat PATH: REASON", or for a directory given as an archive with a line
  // that says so. Nothing to find for docker:// and containers-storage:.
  sys::Status Locate();
  // What image.json records as the image's source: the reference as given,
  // or the archive's absolute path once located (StandardInput for standard
  // input).
  const std::string& Source() const;

  const Parts& parts() const { return *parts_; }

 private:
  std::unique_ptr<Parts> parts_;
};

// Reads `text` as `load -i` does: fails for a reference with nothing after
// its transport, and for `fetch` asking for what only a registry's transport
// does.
sys::Result<Input> ReadInput(std::string_view text, const FetchOptions& fetch = {});

// Building an image's root filesystem from an input, in the staging
// directory of an import:
//
//   STAGING/rootfs   the root filesystem being built (where tar unpacks an archive)
//   STAGING/layout   the OCI layout or Docker archive, while it is used
//   STAGING/scratch  skopeo's temporary files
//
// Only rootfs and the configuration (ConfigFile, ManifestDigestFile) stay
// when the build is done; on failure the import removes the whole staging
// directory and publishes nothing. An oci: directory is read where it lies
// and left as it is.
//
// A build shares what it can with the store's other images through the
// loading user's own area of the store (`Sharing`): a layer kept there
// (known by its diff ID, the digest of its uncompressed stream) is built
// again from its record and the pool without its blob being read, and every
// layer read from its blob is kept there for the next build, its files
// pooled (a file of the same content, mode and time as one of the pool's
// becomes a hard link to it). skopeo copies only the blobs of layers the
// area lacks. The tree of a root filesystem archive is kept there as a
// listing, under the archive's digest and the umask; the next load of the
// same archive builds it again from an image that holds it, its files
// hard-linked, instead of unpacking it.

// The staging directory of an import, made empty by the store for this
// import alone and held open. In a store a group shares, another member may rename
// its name away at any moment and put a link in its place: everything below
// it is reached through `fd`, in this process and in every program it
// starts, and `path` only names it in messages.
struct Staging {
  int fd = -1;       // the directory, open for reading
  std::string path;  // ROOT/images/NAME.tmp
};

// The loading user's area of the store, open and checked by the store, held
// against sweeps for as long as the build runs; -1: nothing is shared.
struct Sharing {
  int area = -1;
};

// A layer an image was built from, bottom first.
struct LayerUsed {
  std::string digest;  // of its uncompressed stream ("sha256:HEX"); empty when unknown
  std::int64_t size = 0;
  bool kept = false;  // the shared area keeps it: the image's files are pooled
  std::string
      archive;  // for a root filesystem archive (digest and size are the file's): the umask it was unpacked under
};

// What a build made besides the tree.
struct Built {
  bool layered = false;  // built from layers, which `layers` lists
  std::vector<LayerUsed> layers;
};

// The root filesystem of an image, opened (O_PATH will do).
struct TreeAt {
  sys::Fd fd;
  std::string path;  // for messages
};

// What a build works with besides its input.
struct BuildEnv {
  Staging staging;
  sys::Passed lock;  // the import's lock, which the programs a build starts hold too
  LoadObserver observe;
  Sharing share;
  // The tree of an image of the caller's that the archive of DIGEST made
  // under the umask UMASK (as LayerUsed::archive says it), and whose files
  // the area keeps; nullopt when there is none.
  std::function<std::optional<TreeAt>(const std::string& digest, const std::string& umask)> keptTree;
};

// Builds STAGING/rootfs from `input` (located): fetches what it names as its
// transport does (tar unpacks an archive file into STAGING/rootfs, skopeo
// copies a reference into STAGING/layout, an oci: directory is read where
// it lies), then assembles the root filesystem from the layers of the image
// that holds them. A root filesystem that holds nothing is refused.
// Errors name the input: "unpacking SOURCE failed: ...", "copying REF
// failed: ...".
sys::Status BuildRootFS(const Input& input, const BuildEnv& env, Built* built);

// Removes from the shared area every kept layer and kept archive tree that
// no layer of `live` (the layers of the published images whose area it is)
// names, what interrupted builds and removals left there, and every pooled
// file that no remaining layer holds. Only while no build uses the area.
sys::Status SweepShared(const Sharing& share, const std::vector<LayerUsed>& live);

// What an image's maker configured it to run with, kept from the config blob
// of an OCI image or Docker archive beside the root filesystem:
//
//   DIR/config.json      the config blob, byte for byte
//   DIR/manifest-digest  the digest of the manifest it was loaded from and a
//                        line feed (not for a Docker archive, which has no
//                        manifest)
//
// Images unpacked from a root filesystem archive have neither file. The
// blob comes from whoever made the image: every member is checked for its
// type and content before it is used, at load and again at every run.
inline constexpr std::string_view ConfigFile = "config.json";
inline constexpr std::string_view ManifestDigestFile = "manifest-digest";

struct ImageConfig {
  std::vector<std::pair<std::string, std::string>> Env;  // KEY and VALUE, in order
  std::string WorkingDir;                                // empty or absolute
  std::vector<std::string> Entrypoint;
  std::vector<std::string> Cmd;
  std::string User;  // shown, never applied
  std::vector<std::pair<std::string, std::string>> Labels;
  std::string Architecture;
  std::string OS;
};

// The configuration kept in the directory `dir`, open as `dirFd`; nullopt
// for an image that has none. It must be a regular file there, not a link.
sys::Result<std::optional<ImageConfig>> ReadImageConfig(int dirFd, const std::string& dir);

// Told how many bytes of file content have been read so far, a few times a
// second.
using TarObserver = std::function<void(std::uint64_t read)>;

// The size of the files below the root filesystem `rootfs`, open as
// `rootfsFd`: what a TarObserver counts towards.
sys::Result<std::uint64_t> TreeSize(int rootfsFd, const std::string& rootfs);

// The file an archive is written to: open for reading and writing, at its
// start; `path` names it in messages. One that its writer flushes to the
// disk once it is complete is put on its way there as it grows, so that the
// flush has little left to wait for.
struct ArchiveFile {
  int fd;
  const std::string& path;
  bool flushed = false;
};

// Writes the root filesystem `rootfs`, open as `rootfsFd`, to `file` as an
// OCI image archive of one zstd-compressed layer, with the image `name` in
// its index. The image's configuration is the one kept in `configDir`, open as
// `configDirFd` (ConfigFile, a regular file), its layers replaced by the one
// written here; without one, it says no more than the platform. Both trees
// are read through their descriptors alone.
sys::Status WriteOciArchive(const ArchiveFile& file, int rootfsFd, const std::string& rootfs, int configDirFd,
                            const std::string& configDir, std::string_view name, const TarObserver& observe = {});

// Whether the shared area keeps every one of `diffIDs` (bottom first), and
// the configuration kept in `configDir` (open as `configDirFd`) names
// exactly those: the image can then be written as its own layers.
bool LayersKept(const Sharing& share, int configDirFd, const std::string& configDir,
                const std::vector<std::string>& diffIDs);

// The same archive with the image's own layers, byte for byte the streams
// their diff IDs name (each compressed with zstd), and the configuration
// kept in `configDir` (open as `configDirFd`) as it is; `observe` is told
// how many bytes of the layers' streams have been written.
sys::Status WriteOciArchiveOfLayers(const ArchiveFile& file, const Sharing& share, int configDirFd,
                                    const std::string& configDir, const std::vector<std::string>& diffIDs,
                                    std::string_view name, const TarObserver& observe = {});

}  // namespace image
