/*
 * Builds container images in memory and on disk as test fixtures, and prints an unpacked tree as
 * text to compare. Entries become a tar, a tar with its media type becomes a Layer, and layers
 * with a config become files that refer to one another by SHA-256. A descriptor holds the digest
 * of finished bytes, so an OCI image is built from the inside out: layers, config, manifest, then
 * index. The functions share nothing but the directory they write to. A failed write is recorded
 * in the running test, not returned, so callers go on with what they have.
 */
#include "images.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "sys/fs.h"
#include "sys/proc.h"

namespace images {
namespace {

// Write callback that Tar() gives to libarchive, with the output string as `out`. Returning the
// full size tells libarchive that the whole block was taken.
la_ssize_t append(struct archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

std::string hostArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
#error "add this host's image architecture"
#endif
}

// The test fails, and goes on, when a file cannot be made or read.
void writeFile(const std::string& path, std::string_view data) {
  if (auto written = sys::WriteFile(path, data); !written) ADD_FAILURE() << written.error().Message();
}
void makeDirs(const std::string& path) {
  if (auto made = sys::MkdirAll(path); !made) ADD_FAILURE() << made.error().Message();
}
// A file's content; empty when it cannot be read.
std::string readFile(const std::string& path) { return sys::ReadFile(path, std::size_t{1} << 30).value_or(""); }

// A blob of the layout `dir`; returns its descriptor.
std::string addBlob(const std::string& dir, const std::string& mediaType, const std::string& data,
                    const std::string& extra = "") {
  // The blob's file name is the digest without its 7 characters "sha256:". Equal data therefore
  // lands in the same file, and adding a layer twice does no harm.
  std::string digest = Sha256(data);
  makeDirs(dir + "/blobs/sha256");
  writeFile(dir + "/blobs/sha256/" + digest.substr(7), data);
  // `extra` goes in before the closing brace, so it must be empty or start with a comma. Nothing
  // here is escaped for JSON.
  return "{\"mediaType\":\"" + mediaType + "\",\"digest\":\"" + digest + "\",\"size\":" + std::to_string(data.size()) +
         extra + "}";
}

// The layer's tar without its compression.
std::string uncompressed(const Layer& layer) {
  // The raw format hands out the whole decompressed stream as a single entry, so the tar inside is
  // never parsed and its bytes come out exactly as they were packed. The filters detect the
  // compression from the data, not from the layer's media type. Input that yields no header gives
  // an empty string.
  struct archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  archive_read_support_format_raw(a);
  archive_read_open_memory(a, layer.data.data(), layer.data.size());
  struct archive_entry* e;
  std::string raw;
  if (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    char buf[65536];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
  }
  archive_read_free(a);
  return raw;
}

// The digest of the uncompressed tar, which is what the config lists.
std::string diffID(const Layer& layer) { return Sha256(uncompressed(layer)); }

// The diff IDs stand in the order of image.layers, bottom layer first, as the manifest lists its
// layers. image.config is pasted in as it is, so it must be a complete JSON value such as "{}".
std::string config(const Image& image) {
  std::string ids;
  for (const Layer& l : image.layers) {
    if (!ids.empty()) ids += ",";
    ids.append("\"").append(diffID(l)).append("\"");
  }
  std::string arch = image.architecture.empty() ? hostArchitecture() : image.architecture;
  return "{\"architecture\":\"" + arch + "\",\"os\":\"linux\",\"config\":" + image.config +
         ",\"rootfs\":{\"type\":\"layers\",\"diff_ids\":[" + ids + "]}}";
}

}  // namespace

std::string Tar(const std::vector<Entry>& entries, Compress compress) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // A compressed stream ends where its compressor ends it, unpadded.
  archive_write_set_bytes_in_last_block(a, 1);
  // Filters have to be added before the archive is opened. With Compress::None neither is added
  // and the plain tar reaches append().
  if (compress == Compress::Gzip) archive_write_add_filter_gzip(a);
  if (compress == Compress::Zstd) archive_write_add_filter_zstd(a);
  archive_write_open2(a, &out, nullptr, append, nullptr, nullptr);
  for (const Entry& x : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, x.name.c_str());
    archive_entry_set_perm(e, static_cast<mode_t>(x.mode));
    // Time and owner are constants, so the entry headers depend neither on the clock nor on the
    // user who runs the tests.
    archive_entry_set_mtime(e, 1700000000, 0);
    archive_entry_set_uid(e, 4321);
    archive_entry_set_gid(e, 4321);
    switch (x.kind) {
      case Entry::File:
        archive_entry_set_filetype(e, AE_IFREG);
        // The tar header carries the size, so it must be set before the header is written;
        // libarchive takes no more data for the entry than this.
        archive_entry_set_size(e, static_cast<la_int64_t>(x.data.size()));
        break;
      case Entry::Dir: archive_entry_set_filetype(e, AE_IFDIR); break;
      case Entry::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_copy_symlink(e, x.data.c_str());
        break;
      case Entry::HardLink:
        // A hard link is a regular entry with a link target. It gets no size and no data, since
        // its content is that of the target.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_copy_hardlink(e, x.data.c_str());
        break;
      case Entry::Fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
      case Entry::CharDevice:
      case Entry::BlockDevice:
        archive_entry_set_filetype(e, x.kind == Entry::CharDevice ? AE_IFCHR : AE_IFBLK);
        // Both kinds get the numbers 1:3, which on Linux is /dev/null as a character device.
        archive_entry_set_rdev(e, makedev(1, 3));
        break;
    }
    // A hostile fixture that libarchive refused would go missing unnoticed
    // (a warning, such as for a name in no known character set, writes it).
    if (archive_write_header(a, e) < ARCHIVE_WARN) ADD_FAILURE() << x.name << ": " << archive_error_string(a);
    // Only files have a body; for the other kinds x.data is a link target or unused. An empty file
    // writes 0 bytes and expects 0 back.
    if (x.kind == Entry::File &&
        archive_write_data(a, x.data.data(), x.data.size()) != static_cast<la_ssize_t>(x.data.size()))
      ADD_FAILURE() << x.name << ": " << archive_error_string(a);
    archive_entry_free(e);
  }
  // Closing flushes the compressor and the end of the archive through append(), so `out` is
  // complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string Sha256(std::string_view data) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
  uint8_t raw[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof raw, raw);
  std::string hex = "sha256:";
  for (uint8_t b : raw) {
    // High half first: the byte 0xaf gives 10 and then 15, so "af". The result is 7 + 64 = 71
    // characters long, and callers that need the bare hex cut off the first 7.
    hex.push_back("0123456789abcdef"[b >> 4]);
    hex.push_back("0123456789abcdef"[b & 15]);
  }
  return hex;
}

Layer OciLayer(const std::vector<Entry>& entries, Compress compress) {
  std::string type = "application/vnd.oci.image.layer.v1.tar";
  if (compress == Compress::Gzip) type.append("+gzip");
  if (compress == Compress::Zstd) type.append("+zstd");
  return {Tar(entries, compress), type};
}

Layer DirLayer(const std::string& dir) {
  // The tar is written beside the tree, not into it, so that it does not pack itself: "/t/root"
  // gives "/t/root.layer.tar". This needs a `dir` without a trailing slash. Packing "." makes the
  // entry names relative to the tree.
  const std::string tar = dir + ".layer.tar";
  if (auto tarred = sys::RunCombined({"tar", "-C", dir, "-cf", tar, "."}); tarred.error)
    ADD_FAILURE() << "tar of " << dir << ": " << tarred.error->Message() << "\n" << tarred.output;
  return {readFile(tar), "application/vnd.oci.image.layer.v1.tar"};
}

// Each addBlob() call returns the descriptor that the next level embeds, so the layers and the
// config are written before the manifest that names them. The manifest's size and digest are then
// those of its final text.
std::string AddImage(const std::string& dir, const Image& image) {
  std::string layers;
  for (const Layer& l : image.layers) {
    if (!layers.empty()) layers += ",";
    layers += addBlob(dir, l.mediaType, l.data);
  }
  std::string manifest =
      "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"config\":" +
      addBlob(dir, "application/vnd.oci.image.config.v1+json", config(image)) + ",\"layers\":[" + layers + "]}";
  // The same fallback as in config(), so the platform in the descriptor and the architecture in
  // the config agree.
  std::string arch = image.architecture.empty() ? hostArchitecture() : image.architecture;
  return addBlob(dir, "application/vnd.oci.image.manifest.v1+json", manifest,
                 ",\"platform\":{\"architecture\":\"" + arch + "\",\"os\":\"linux\"}");
}

// The result is a descriptor like that of AddImage(), so it can be listed by WriteIndexJSON() or
// nested in another index.
std::string AddIndex(const std::string& dir, const std::vector<std::string>& descriptors) {
  std::string list;
  for (const std::string& d : descriptors) {
    if (!list.empty()) list += ",";
    list += d;
  }
  return addBlob(
      dir, "application/vnd.oci.image.index.v1+json",
      "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.index.v1+json\",\"manifests\":[" + list + "]}");
}

void WriteIndexJSON(const std::string& dir,
                    const std::vector<std::pair<std::string, std::string>>& refsAndDescriptors) {
  std::string list;
  // Each descriptor must end in its closing brace, with no space or newline after it, because
  // exactly one character is cut: {"size":5} becomes {"size":5,"annotations":{...}}.
  for (const auto& [ref, d] : refsAndDescriptors) {
    // The descriptor's closing brace gives way to its annotations.
    std::string annotated =
        d.substr(0, d.size() - 1) + ",\"annotations\":{\"org.opencontainers.image.ref.name\":\"" + ref + "\"}}";
    if (!list.empty()) list += ",";
    list += annotated;
  }
  writeFile(dir + "/index.json", "{\"schemaVersion\":2,\"manifests\":[" + list + "]}");
  writeFile(dir + "/oci-layout", "{\"imageLayoutVersion\":\"1.0.0\"}");
}

void WriteOciLayout(const std::string& dir, const Image& image) {
  // AddImage() runs first, as an argument, and makes the directory that index.json is then written
  // to.
  WriteIndexJSON(dir, {{"latest", AddImage(dir, image)}});
}

void WriteDockerArchive(const std::string& dir, const std::vector<std::pair<std::string, Image>>& tagged) {
  makeDirs(dir);
  std::string list;
  for (const auto& [tag, image] : tagged) {
    std::string cfg = config(image);
    // The config is named by its own digest, so images with different configs do not overwrite
    // each other's, and layers they share are written again with the same bytes.
    std::string cfgName = Sha256(cfg).substr(7) + ".json";
    writeFile(dir + "/" + cfgName, cfg);
    std::string layers;
    for (const Layer& l : image.layers) {
      // Docker archives hold their layers uncompressed, named by their diff ID.
      std::string raw = uncompressed(l);
      // This is the value config() lists as the layer's diff ID, computed from the same
      // uncompressed bytes, so file names and config match.
      std::string id = Sha256(raw).substr(7);
      writeFile(dir + "/" + id + ".tar", raw);
      if (!layers.empty()) layers += ",";
      layers += "\"" + id + ".tar\"";
    }
    if (!list.empty()) list += ",";
    list += "{\"Config\":\"" + cfgName + "\",\"RepoTags\":[\"" + tag + "\"],\"Layers\":[" + layers + "]}";
  }
  writeFile(dir + "/manifest.json", "[" + list + "]");
}

void WriteDockerArchive(const std::string& dir, const Image& image) {
  WriteDockerArchive(dir, {{"test/image:latest", image}});
}

std::string Listing(const std::string& root) {
  std::vector<std::string> lines;
  std::map<std::pair<dev_t, ino_t>, std::pair<std::string, int>> inodes;  // first path, count
  struct Found {
    std::string path;
    struct stat st;
  };
  std::vector<Found> found;
  // Paths are relative to `root`, and "" stands for the root itself, which gets no line of its
  // own.
  std::vector<std::string> todo{""};
  while (!todo.empty()) {
    std::string rel = todo.back();
    todo.pop_back();
    auto entries = sys::ReadDir(rel.empty() ? root : root + "/" + rel);
    // A directory that cannot be read adds no children; when that is the root, the listing is
    // empty.
    if (!entries) continue;
    for (const auto& e : *entries) {
      std::string path = rel.empty() ? e.name : rel + "/" + e.name;
      struct stat st;
      // lstat does not follow links, so a link to a directory is listed as a link and never walked
      // into.
      if (lstat((root + "/" + path).c_str(), &st) != 0) continue;
      found.push_back({path, st});
      if (S_ISDIR(st.st_mode)) todo.push_back(path);
    }
  }
  // Bytewise order of whole paths, not of tree levels: "opq/new" comes before "opq2" because '/'
  // sorts before '2'. The walk's own order does not matter after this.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.path < b.path; });
  for (const Found& f : found) {
    // Counting after the sort makes the first path of an inode the smallest one. Only names found
    // below `root` count, not st_nlink, so a link from outside leaves no mark.
    auto& slot = inodes[{f.st.st_dev, f.st.st_ino}];
    if (slot.first.empty()) slot.first = f.path;
    ++slot.second;
  }
  for (const Found& f : found) {
    char mode[8];
    // The mask keeps the set-ID and sticky bits, so a file with 04755 shows as 4755. Four digits
    // and the terminator fit the buffer.
    snprintf(mode, sizeof mode, "%04o", f.st.st_mode & 07777);
    std::string line = f.path + " ";
    if (S_ISDIR(f.st.st_mode)) {
      line += "dir " + std::string(mode);
    } else if (S_ISLNK(f.st.st_mode)) {
      char target[4096];
      // readlink does not end the target with a null byte, so its length comes from n; an error,
      // -1, gives an empty target.
      ssize_t n = readlink((root + "/" + f.path).c_str(), target, sizeof target);
      line += "link -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISREG(f.st.st_mode)) {
      line += "file " + std::string(mode) + " " + readFile(root + "/" + f.path);
    } else if (S_ISFIFO(f.st.st_mode)) {
      line += "fifo " + std::string(mode);
    } else {
      line += "other";
    }
    const auto& slot = inodes[{f.st.st_dev, f.st.st_ino}];
    // The first path is marked as well: when "a" and "b" share an inode, both lines end in " =a".
    if (slot.second > 1 && !S_ISDIR(f.st.st_mode)) line += " =" + slot.first;
    lines.push_back(line);
  }
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

}  // namespace images

namespace images {

Image LayeredImage() {
  // The lower layer holds what the others act on: files to delete or replace, directories to hide,
  // and the link "lib" that a later entry passes through.
  Layer bottom = OciLayer(
      {
          Dir("etc"),
          File("etc/keep", "keep"),
          File("etc/gone", "gone"),
          Dir("opq"),
          File("opq/old", "old"),
          Dir("opq/sub"),
          File("opq/sub/old2", "old2"),
          Dir("opq2"),
          File("opq2/lower", "lower"),
          File("shared", "shared"),
          Dir("ro", 0555),
          File("ro/first", "first"),
          Dir("usr"),
          Dir("usr/lib"),
          File("usr/lib/libx", "x"),
          Symlink("lib", "usr/lib"),
          File("suid", "s", 04755),
          Dir("sgid", 02775),
          Dir("dev"),
          Device("dev/null"),
          Dir("dev/pts"),
          File("dev/stray", "x"),
          Fifo("fifo"),
          Device("blk", true),
          File("morph", "file"),
          Dir("tosym"),
          File("tosym/x", "x"),
          Dir("tmp", 01777),
      },
      Compress::Gzip);
  // The whiteouts remove etc/gone and the old content of opq, while opq/new stays. "hl" links to
  // the lower layer's "shared", and lib/liby must arrive in usr/lib through the link.
  Layer middle = OciLayer({
      File("etc/.wh.gone", ""),
      File("opq/.wh..wh..opq", ""),
      File("opq/new", "new"),
      HardLink("hl", "shared"),
      File("ro/added", "added"),
      File("lib/liby", "y"),
      Symlink("abs", "/etc/keep"),
      File("./dotted", "dotted"),
      File("/absolute", "absolute"),
      File("caf\xc3\xa9", "utf8"),
  });
  // Here opq2/mine comes before the opaque marker and must still survive it; only opq2/lower goes.
  // Replacing "shared" must leave "hl" with the old content, so the two no longer share an inode.
  Layer top = OciLayer(
      {
          File("a", "a"),
          HardLink("b", "a"),
          File("opq2/mine", "mine"),
          File("opq2/.wh..wh..opq", ""),
          Dir("morph"),
          File("morph/inside", "inside"),
          Symlink("tosym", "etc"),
          File("shared", "new shared"),
          File("etc/keep", "changed"),
      },
      Compress::Zstd);
  return Image{{bottom, middle, top}, ""};
}

// The lines must stand in the order Listing() sorts them, and a change to LayeredImage() needs one
// here too. Modes show the dropped bits and the umask: sgid goes from 02775 to 0775 and then to
// 0755, tmp from 01777 to 0755. "blk" and everything below dev are absent, though dev itself
// remains.
const char* const LayeredListing =
    "a file 0644 a =a\n"
    "abs link -> /etc/keep\n"
    "absolute file 0644 absolute\n"
    "b file 0644 a =a\n"
    "caf\xc3\xa9 file 0644 utf8\n"
    "dev dir 0755\n"
    "dotted file 0644 dotted\n"
    "etc dir 0755\n"
    "etc/keep file 0644 changed\n"
    "fifo fifo 0644\n"
    "hl file 0644 shared\n"
    "lib link -> usr/lib\n"
    "morph dir 0755\n"
    "morph/inside file 0644 inside\n"
    "opq dir 0755\n"
    "opq/new file 0644 new\n"
    "opq2 dir 0755\n"
    "opq2/mine file 0644 mine\n"
    "ro dir 0555\n"
    "ro/added file 0644 added\n"
    "ro/first file 0644 first\n"
    "sgid dir 0755\n"
    "shared file 0644 new shared\n"
    "suid file 0755 s\n"
    "tmp dir 0755\n"
    "tosym link -> etc\n"
    "usr dir 0755\n"
    "usr/lib dir 0755\n"
    "usr/lib/libx file 0644 x\n"
    "usr/lib/liby file 0644 y\n";

}  // namespace images
