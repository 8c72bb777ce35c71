// codec_recommends [FILE]: the Debian packages that kestrune's package
// recommends for the compressed formats, from the codec table and in its
// order, as one line in the form of a control file's field ("isal, zstd"),
// written to FILE or to standard output. The build writes the package's
// (cmake/package.cmake); tests/release/deb.sh holds the package to it.
#include <cstdio>
#include <string>

#include "image/codec.h"

int main(int argc, char** argv) {
  if (argc > 2) {
    (void)std::fputs("usage: codec_recommends [FILE]\n", stderr);
    return 2;
  }
  std::string line;
  for (const image::CodecInfo& c : image::Codecs())
    if (!c.recommends.empty()) line.append(line.empty() ? "" : ", ").append(c.recommends);
  line.push_back('\n');
  std::FILE* out = argc == 2 ? std::fopen(argv[1], "w") : stdout;
  if (out == nullptr || std::fputs(line.c_str(), out) < 0 ||
      (out == stdout ? std::fflush(out) : std::fclose(out)) != 0) {
    std::perror(argc == 2 ? argv[1] : "standard output");
    return 1;
  }
  return 0;
}
