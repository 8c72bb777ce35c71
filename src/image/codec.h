// The compressed formats kestrune meets, each known in one entry here: how
// its data begins, the extensions it gives archive names, what image layer
// media types call it, the host programs that decompress it and the Debian
// packages they come in. The layer reader, the archive-name rule, the
// unpacking of compressed archives by tar (ArchiveDecompressor), doctor's
// tool checks (FormatPrograms, image.h) and the Debian package's Recommends
// (codecs/recommends.cpp, at build time) all read this table.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"

namespace image {

enum class Codec { Gzip, Zstd, Xz, Bzip2 };

// A program that reads the compressed data on its standard input and writes
// it decompressed to its standard output.
struct Decompressor {
  std::array<std::string_view, 4> argv;  // the program's name first; unused places empty
  std::string_view package;              // the Debian package it comes in
};

struct CodecInfo {
  Codec id;
  std::string_view name;                       // as messages name it: "gzip"
  std::string_view magic;                      // the first bytes of its data
  std::array<std::string_view, 2> extensions;  // of archive names, in lower case; unused places empty
  std::string_view layerSuffix;                // what layer media types call it; empty: no layer is
  // Best first, unused places empty. The last one is the format's own
  // program, the one tar runs for an archive compressed in it.
  std::array<Decompressor, 3> decompressors;
  std::string_view recommends;  // the Debian package kestrune's package recommends for it; empty: none
  std::string_view unusable;    // for doctor: what fails without the format's own program; empty: nothing
};

// Every codec, in the order of the enum.
std::span<const CodecInfo> Codecs();
const CodecInfo& CodecOf(Codec id);

// The name of the format's own program: its last decompressor.
std::string_view OwnProgram(const CodecInfo& codec);

// The codec whose magic `data` begins with, or nullptr.
const CodecInfo* CodecByMagic(std::string_view data);

// Whether `ext` (its dot included, in any case) is one that archive names
// end in: ".tar" or a codec's.
bool IsArchiveExtension(std::string_view ext);

// The argument vector of the codec's first decompressor found on PATH.
// When none is, the lookup error of its own program (the last one):
// exec: "NAME": executable file not found in $PATH.
sys::Result<std::vector<std::string>> DecompressorArgv(const CodecInfo& codec);

// The program that tar is to decompress an archive with, by the archive's
// first bytes `head`: the first of its format's decompressors on PATH, the
// fastest first (igzip, pigz, gzip for gzip), which tar starts with -d;
// nullopt for data in no compressed format. When none is on PATH, the
// lookup error of the format's own program, as DecompressorArgv's.
sys::Result<std::optional<std::string>> ArchiveDecompressor(std::string_view head);

}  // namespace image
