// Image formats: what the store asks of them. Reading an image reference or
// an unpacked archive, fetching an image from a registry, building a root
// filesystem from an image's layers, keeping layers, files and unpacked
// archive trees once in the loading user's area of the store (and sweeping
// what no image needs), the image configuration, and writing an image out as
// an OCI image archive. Nothing here knows the store: the callers hand in the
// directories to work in, opened where it matters.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sys/error.h"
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

// Image references: docker://REGISTRY/REPO[:TAG|@DIGEST], which skopeo
// copies from the registry, containers-storage:[STORE]REF, which skopeo
// copies from podman's (or another tool's) containers storage, and
// oci:DIR[:REF], oci-archive:FILE[:REF] and docker-archive:FILE[:REF], which
// kestrune reads itself, as it reads an archive file: REF picks one image of
// several.
//
// Whether `load -i` got a reference or an archive path is decided by the text
// alone, never by what exists on disk: it is a reference exactly when it
// begins with one of those five transport names and its colon. Anything else
// is a path, so a file whose name begins that way is loaded as ./oci:NAME.
enum class Transport { Docker, ContainersStorage, Oci, OciArchive, DockerArchive };

struct Reference {
  Transport transport;
  std::string text;   // as given, which is what skopeo gets and image.json records
  std::string path;   // the directory or file of the local transports; empty for those of skopeo
  std::string image;  // the REF after the path's colon; empty for none and for those of skopeo
};

// True for the references that skopeo copies (docker://, containers-storage:);
// kestrune reads the others itself.
constexpr bool CopiedBySkopeo(const Reference& ref) {
  return ref.transport == Transport::Docker || ref.transport == Transport::ContainersStorage;
}

// The reference `input` spells, or nullopt when it is an archive path.
std::optional<Reference> AsReference(std::string_view input);
// Fails for a reference with nothing after its transport.
sys::Status CheckReference(const Reference& ref);

// The archive's base name without its archive and compression extensions,
// lower-cased. Never fails; the result may be empty or invalid.
std::string ImageNameFromArchive(std::string_view archive);

// The name `load -i INPUT` gives an image when none is given: for an image
// reference (docker://, containers-storage:, oci:, oci-archive:, docker-archive:) the repository's
// last component or the name of its file, else ImageNameFromArchive. Never
// fails; the result may be empty or invalid.
std::string DefaultImageName(std::string_view input);

// The compressed formats that archives and layers come in are image's to
// know (their magic, extensions, layer media types and decompressors).
//
// The program that tar is to decompress an archive with, by the archive's
// first bytes `head`: the first of its format's decompressors on PATH, the
// fastest first (igzip, pigz, gzip for gzip), which tar starts with -d;
// nullopt for data in no compressed format. When none is on PATH, the
// lookup error of the format's own program:
// exec: "NAME": executable file not found in $PATH.
sys::Result<std::optional<std::string>> ArchiveDecompressor(std::string_view head);

// A format's own program, which tar runs for an archive compressed in it,
// and what cannot be unpacked without it.
struct FormatProgram {
  std::string_view Program;
  std::string_view Unusable;
};
// Those of the formats that cannot be unpacked without their own program,
// in the table's order.
std::vector<FormatProgram> FormatPrograms();

// Building an image's root filesystem from the layers of an image layout,
// in the staging directory of an import:
//
//   STAGING/layout   the OCI layout or Docker archive, while it is used
//   STAGING/scratch  skopeo's temporary files
//   STAGING/rootfs   the root filesystem being built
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
// becomes a hard link to it).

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

// After tar unpacked an archive into STAGING/rootfs: when that is an OCI
// layout or a Docker archive rather than a root filesystem, moves it to
// STAGING/layout and builds the root filesystem from its layers instead.
// Errors read "unpacking SOURCE failed: ...".
sys::Status AssembleIfLayered(const std::string& staging, const std::string& source, const LoadObserver& observe = {},
                              const Sharing& share = {}, Built* built = nullptr);

// After tar unpacked the file of an oci-archive: or docker-archive:
// reference into STAGING/rootfs: moves it to STAGING/layout and builds the
// root filesystem from the image that the reference's REF names.
sys::Status AssembleArchive(const Reference& ref, const std::string& staging, const LoadObserver& observe = {},
                            const Sharing& share = {}, Built* built = nullptr);

// Builds STAGING/rootfs from the image of the OCI layout `dir` (the
// absolute path of an oci: reference) that the reference's REF names.
sys::Status AssembleDirectory(const Reference& ref, const std::string& dir, const std::string& staging,
                              const LoadObserver& observe = {}, const Sharing& share = {}, Built* built = nullptr);

// How skopeo reaches a registry.
struct FetchOptions {
  bool VerifyTls = true;  // false: --src-tls-verify=false, for a registry without TLS
  // How long a copy may go without anything more arriving, from skopeo's
  // start on, before skopeo is stopped and the copy fails.
  std::chrono::seconds StallLimit{60};
};

// Copies `ref` (one that CopiedBySkopeo) with skopeo to STAGING/layout,
// holding the import lock `lock` in skopeo too, and builds STAGING/rootfs
// from it. skopeo copies only the blobs of layers the shared area lacks.
sys::Status AssembleReference(const Reference& ref, const std::string& staging, sys::Passed lock,
                              const FetchOptions& fetch = {}, const LoadObserver& observe = {},
                              const Sharing& share = {}, Built* built = nullptr);

// The SHA-256 of what is handed to it ("sha256:HEX").
class Hasher {
 public:
  Hasher();
  ~Hasher();
  void Update(const void* data, std::size_t size);
  std::string Digest();
  std::uint64_t Size() const;  // of what it was handed

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The SHA-256 of the file at `path`, read by a thread of its own from the
// start; nullopt when it could not be read to its end.
class FileHasher {
 public:
  explicit FileHasher(const std::string& path);
  ~FileHasher();
  FileHasher(const FileHasher&) = delete;
  FileHasher& operator=(const FileHasher&) = delete;
  // Whether Wait would return at once.
  bool Ready() const { return ready_.load(); }
  std::optional<std::string> Wait();
  // After Wait: how many bytes it read.
  std::uint64_t Size() const { return size_; }

 private:
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  std::optional<std::string> digest_;
  std::uint64_t size_ = 0;
  std::thread thread_;
};

// A root filesystem that tar unpacked from a plain archive, kept in the
// shared area under a key (the archive's SHA-256 in hex, ".", the umask in
// octal) for the next load of the same archive: ListTree says what the tree
// holds, CloneTree builds the empty directory `rootfs` again as the listing
// says from `source`, an image's tree that holds it, its files hard-linked
// (copied where links fail). CloneTree fails when `source` no longer holds
// what the listing names, so that the archive is unpacked anew.
sys::Result<std::string> ListTree(const std::string& rootfs);
sys::Status CloneTree(const std::string& listing, const std::string& source, const std::string& rootfs);
sys::Status KeepArchiveTree(const Sharing& share, const std::string& key, const std::string& listing);
sys::Result<std::optional<std::string>> KeptArchiveTree(const Sharing& share, const std::string& key);

// Removes from the shared area every kept layer whose hex digest `live`
// lacks, every kept archive tree whose key `liveArchives` lacks, what
// interrupted builds and removals left there, and every pooled file that no
// remaining layer holds. Only while no build uses the area.
sys::Status SweepShared(const Sharing& share, const std::vector<std::string>& live,
                        const std::vector<std::string>& liveArchives = {});

// Device nodes in a root filesystem that root unpacked. tar run by root makes
// the nodes an archive holds; inside the sandbox they do nothing (it mounts
// its own /dev, and its user namespace may not open them), but outside it a
// disk that everyone may write works for anyone who can reach the store.
// Other users' tar cannot make them at all and fails instead.
//
// Removes every device node below the directory `root`, never following a
// link, also in trees deeper than a path can name. Errors name the entry:
// "unlinkat PATH: REASON", "open PATH: REASON".
sys::Status RemoveDeviceNodes(const std::string& root);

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
