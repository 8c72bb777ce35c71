/*
 * Answers from one constant table which format some data or an archive name has, and which host
 * program decompresses it. Callers find an entry by id, magic or extension, then ask for an
 * argument vector, which depends on what PATH holds at that moment.
 */
#include "sys/codec.h"

#include "sys/proc.h"
#include "sys/text.h"

namespace sys {
namespace {

// igzip (Intel's ISA-L) inflates about four times as fast as gzip, pigz
// half again as fast; all three read concatenated members and refuse what is
// not gzip. tar keeps running gzip itself. tests/release/deb.sh reads the
// `recommends` of this table.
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

// Steps back over unused places: gzip fills all three and gives the third, zstd only one and gives
// the first. The result refers into the table, so its address can be compared.
const Decompressor& own(const CodecInfo& c) {
  size_t n = c.decompressors.size();
  while (n > 1 && c.decompressors[n - 1].argv[0].empty()) --n;
  return c.decompressors[n - 1];
}

// Empty places are dropped, as the program would otherwise receive them as empty arguments.
std::vector<std::string> argvOf(const Decompressor& d) {
  std::vector<std::string> argv;
  for (std::string_view a : d.argv)
    if (!a.empty()) argv.emplace_back(a);
  return argv;
}

}  // namespace

std::span<const CodecInfo> Codecs() { return codecs; }

// Indexes by the enum's value, so the table must keep the enum's order.
const CodecInfo& CodecOf(Codec id) { return codecs[static_cast<size_t>(id)]; }

std::string_view OwnProgram(const CodecInfo& codec) { return own(codec).argv[0]; }

// No two magics share a first byte, so the table's order does not matter. Data shorter than a
// magic does not match it.
const CodecInfo* CodecByMagic(std::string_view data) {
  for (const CodecInfo& c : codecs)
    if (data.starts_with(c.magic)) return &c;
  return nullptr;
}

// The whole of `ext` must match: ".tar.gz" is refused. Unused places are skipped, or "" would
// count as an extension.
bool IsArchiveExtension(std::string_view ext) {
  const std::string lower = ToLowerASCII(ext);
  if (lower == ".tar") return true;
  for (const CodecInfo& c : codecs)
    for (std::string_view e : c.extensions)
      if (!e.empty() && e == lower) return true;
  return false;
}

Result<std::vector<std::string>> DecompressorArgv(const CodecInfo& codec) {
  const Decompressor& last = own(codec);
  for (const Decompressor& d : codec.decompressors) {
    // The format's own program is left for the lookup below, whose error is the one reported. With
    // a single decompressor the loop ends at once.
    if (&d == &last) break;
    if (LookPath(std::string(d.argv[0]))) return argvOf(d);
  }
  if (auto found = LookPath(std::string(last.argv[0])); !found) return Fail(found.error());
  return argvOf(last);
}

}  // namespace sys
