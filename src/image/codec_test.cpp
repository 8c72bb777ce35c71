#include "image/codec.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "image/image.h"
#include "sys/env.h"
#include "sys/fs.h"
#include "sys/tempdir_test.h"

namespace image {
namespace {

// The gzip decompressor is the first of igzip, pigz and gzip that PATH
// holds; with none of them the error is gzip's own lookup.
TEST(Codec, DecompressorIsTheFirstFoundByPreference) {
  sys::TempDir dir;
  const std::string saved = sys::Getenv("PATH");
  struct Case {
    std::vector<std::string> programs;
    std::string want;  // the argument vector, joined by blanks; empty: not found
  } cases[] = {
      {{"igzip", "pigz", "gzip"}, "igzip -d -c"},
      {{"pigz", "gzip"}, "pigz -d -c"},
      {{"gzip", "igzip"}, "igzip -d -c"},
      {{"gzip"}, "gzip -d -c"},
      {{"pigz"}, "pigz -d -c"},
      {{}, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string bin = dir / std::to_string(n++);
    ASSERT_TRUE(sys::MkdirAll(bin));
    for (const std::string& p : c.programs) ASSERT_TRUE(sys::WriteFile(bin + "/" + p, "#!/bin/sh\n", 0755));
    ::setenv("PATH", bin.c_str(), 1);
    auto argv = DecompressorArgv(CodecOf(Codec::Gzip));
    ::setenv("PATH", saved.c_str(), 1);
    if (c.want.empty()) {
      ASSERT_FALSE(argv.has_value());
      EXPECT_EQ(argv.error().Message(), "exec: \"gzip\": executable file not found in $PATH");
      continue;
    }
    ASSERT_TRUE(argv.has_value()) << argv.error().Message();
    std::string joined;
    for (const std::string& a : *argv) joined.append(joined.empty() ? "" : " ").append(a);
    EXPECT_EQ(joined, c.want);
  }
}

// Each codec's magic, the archive names' extensions and the format's own
// program, which doctor and tar go by.
TEST(Codec, MagicExtensionsAndOwnProgram) {
  EXPECT_EQ(CodecByMagic(std::string("\x1f\x8b\x08", 3)), &CodecOf(Codec::Gzip));
  EXPECT_EQ(CodecByMagic("\x28\xb5\x2f\xfd rest"), &CodecOf(Codec::Zstd));
  EXPECT_EQ(CodecByMagic("\xfd"
                         "7zXZ"),
            &CodecOf(Codec::Xz));
  EXPECT_EQ(CodecByMagic("BZh91AY"), &CodecOf(Codec::Bzip2));
  EXPECT_EQ(CodecByMagic("\x1f"), nullptr);
  EXPECT_EQ(CodecByMagic("ustar"), nullptr);
  EXPECT_EQ(CodecByMagic(""), nullptr);

  for (std::string_view ext : {".tar", ".gz", ".tgz", ".zst", ".xz", ".bz2", ".TAR", ".Gz"})
    EXPECT_TRUE(IsArchiveExtension(ext)) << ext;
  for (std::string_view ext : {".lz4", ".tbz2", ".", "", "gz", ".tar.gz", ".zstd"})
    EXPECT_FALSE(IsArchiveExtension(ext)) << ext;

  EXPECT_EQ(OwnProgram(CodecOf(Codec::Gzip)), "gzip");
  EXPECT_EQ(OwnProgram(CodecOf(Codec::Zstd)), "zstd");
  for (const CodecInfo& c : Codecs()) EXPECT_EQ(&CodecOf(c.id), &c) << c.name;
  auto plain = ArchiveDecompressor("ustar\0");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, std::nullopt);
}

// What doctor warns about: the own programs of the formats that say what
// cannot be unpacked without them, in the table's order.
TEST(Codec, FormatProgramsForDoctor) {
  std::vector<std::string> said;
  for (const FormatProgram& p : FormatPrograms())
    said.push_back(std::string(p.Program) + ": " + std::string(p.Unusable));
  EXPECT_EQ(said, (std::vector<std::string>{
                      "gzip: .tar.gz archives cannot be unpacked (nor gzip layers, without igzip or pigz)",
                      "zstd: .tar.zst images cannot be unpacked"}));
}

}  // namespace
}  // namespace image
