// ImageNameFromArchive: never fails, whatever the path. The name it derives
// is a single path element (or "/" itself), lower-case already, carries no
// archive or compression extension any more, and deriving again from it
// changes nothing. DefaultImageName derives the same from a path, and from
// an image reference a name that is one path element too.
#include <string>

#include "fuzz_util.h"
#include "image/codec.h"
#include "image/image.h"
#include "store/names.h"
#include "store/store.h"
#include "sys/text.h"
#include "sys/unicode.h"

namespace {

bool endsWithArchiveExt(const std::string& name) {
  std::string lower = sys::ToLowerASCII(name);
  if (lower.ends_with(".tar")) return true;
  for (const image::CodecInfo& c : image::Codecs())
    for (std::string_view ext : c.extensions)
      if (!ext.empty() && lower.ends_with(ext)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string path(fuzz::bytes(data, size));
  std::string name = image::ImageNameFromArchive(path);
  fuzz::check(name == "/" || name.find('/') == std::string::npos, "the name is not one path element", name);
  fuzz::check(!endsWithArchiveExt(name), "an archive extension is left", name);
  fuzz::check(sys::ToLowerUTF8(name) == name, "the name is not lower-case", name);
  // The empty name is the one exception: as a path it is ".".
  if (!name.empty()) fuzz::check(image::ImageNameFromArchive(name) == name, "deriving again changes the name", name);
  // Whatever the archive is called, the name stays inside the images
  // directory once Load has accepted it.
  if (store::nameRe.Match(name)) fuzz::check(name != "." && name != "..", "a valid name that is . or ..");

  std::string byDefault = image::DefaultImageName(path);
  if (!image::IsReference(path))
    fuzz::check(byDefault == name, "a path gets another name by default", byDefault);
  else
    fuzz::check(byDefault == "/" || byDefault.find('/') == std::string::npos,
                "a reference's name is not one path element", byDefault);
  return 0;
}
