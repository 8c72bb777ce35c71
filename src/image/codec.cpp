/*
 * Keeps one constant table of compressed formats and answers questions about them from it: which
 * format some leading bytes belong to, whether an extension names an archive, and which installed
 * program can decompress the data. Lookups hand out references and pointers into that table, which
 * lives as long as the program, so callers may keep them and compare them by address.
 * ArchiveDecompressor chains the steps, from first bytes to codec to argument vector, and keeps
 * just the program's name.
 */
#include "image/codec.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "image/image.h"
#include "sys/proc.h"
#include "sys/text.h"

namespace image {
namespace {

// igzip (Intel's ISA-L) inflates about four times as fast as gzip, pigz
// half again as fast; all three read concatenated members and refuse what is
// not gzip. tar keeps running gzip itself. The package's Recommends come
// from the `recommends` of this table (codecs/recommends.cpp).
constexpr CodecInfo codecs[] = {
    {.id = Codec::Gzip,
     .name = "gzip",
     .magic = "\x1f\x8b",
     .extensions = {".gz", ".tgz"},
     .layerSuffix = "gzip",
     .decompressors = {{{{"igzip", "-d", "-c"}, "isal"},
                        {{"pigz", "-d", "-c"}, "pigz"},
                        {{"gzip", "-d", "-c"}, "gzip"}}},
     .recommends = "isal",
     .unusable = ".tar.gz archives cannot be unpacked (nor gzip layers, without igzip or pigz)"},
    {.id = Codec::Zstd,
     .name = "zstd",
     .magic = "\x28\xb5\x2f\xfd",
     .extensions = {".zst"},
     .layerSuffix = "zstd",
     .decompressors = {{{{"zstd", "-d", "-c", "-q"}, "zstd"}}},
     .recommends = "zstd",
     .unusable = ".tar.zst images cannot be unpacked"},
    {.id = Codec::Xz,
     .name = "xz",
     .magic = "\xfd"
              "7zXZ",
     .extensions = {".xz"},
     .layerSuffix = "",
     .decompressors = {{{{"xz", "-d", "-c"}, "xz-utils"}}},
     .recommends = "",
     .unusable = ""},
    {.id = Codec::Bzip2,
     .name = "bzip2",
     .magic = "BZh",
     .extensions = {".bz2"},
     .layerSuffix = "",
     .decompressors = {{{{"bzip2", "-d", "-c"}, "bzip2"}}},
     .recommends = "",
     .unusable = ""},
};

// Counts back over the unused places at the end to the last filled one: for zstd, n goes from 3 to
// 1 and entry 0 is returned. Stopping at 1 keeps the index valid.
const Decompressor& own(const CodecInfo& c) {
  size_t n = c.decompressors.size();
  while (n > 1 && c.decompressors[n - 1].argv[0].empty()) --n;
  return c.decompressors[n - 1];
}

std::vector<std::string> argvOf(const Decompressor& d) {
  std::vector<std::string> argv;
  for (std::string_view a : d.argv)
    if (!a.empty()) argv.emplace_back(a);
  return argv;
}

}  // namespace

std::span<const CodecInfo> Codecs() { return codecs; }

// The enum's value is the index, so the table has to keep the enum's order.
const CodecInfo& CodecOf(Codec id) { return codecs[static_cast<size_t>(id)]; }

std::string_view OwnProgram(const CodecInfo& codec) { return own(codec).argv[0]; }

const CodecInfo* CodecByMagic(std::string_view data) {
  for (const CodecInfo& c : codecs)
    if (data.starts_with(c.magic)) return &c;
  return nullptr;
}

bool IsArchiveExtension(std::string_view ext) {
  const std::string lower = sys::ToLowerASCII(ext);
  if (lower == ".tar") return true;
  // Unused places are skipped, since an empty `ext` would otherwise match the second extension of
  // zstd.
  for (const CodecInfo& c : codecs)
    for (std::string_view e : c.extensions)
      if (!e.empty() && e == lower) return true;
  return false;
}

sys::Result<std::vector<std::string>> DecompressorArgv(const CodecInfo& codec) {
  const Decompressor& last = own(codec);
  for (const Decompressor& d : codec.decompressors) {
    // Compared by address, as own returns a reference into this same array. The last program is
    // looked up after the loop, where its error is kept; failed lookups of the others are dropped.
    if (&d == &last) break;
    if (sys::LookPath(std::string(d.argv[0]))) return argvOf(d);
  }
  if (auto found = sys::LookPath(std::string(last.argv[0])); !found) return sys::Fail(found.error());
  return argvOf(last);
}

sys::Result<std::optional<std::string>> ArchiveDecompressor(std::string_view head) {
  const CodecInfo* codec = CodecByMagic(head);
  if (codec == nullptr) return std::nullopt;
  auto argv = DecompressorArgv(*codec);
  if (!argv) return sys::Fail(argv.error());
  return std::move(argv->front());
}

std::vector<FormatProgram> FormatPrograms() {
  std::vector<FormatProgram> programs;
  // The entries of xz and bzip2 leave `unusable` empty and so are not listed.
  for (const CodecInfo& c : codecs)
    if (!c.unusable.empty()) programs.push_back({OwnProgram(c), c.unusable});
  return programs;
}

}  // namespace image
