// The CDI spec files of a list of directories, each read once, in the order of
// their precedence: a later directory's definition of a device wins over an
// earlier one's. In each directory the files whose names end in ".json" or
// ".yaml" are specs, in name order; subdirectories and other files are not
// looked at.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cdi/specfile.h"

namespace cdi {

// Larger than a spec of many GPUs needs by far; the rest of a larger file is
// not read.
inline constexpr std::size_t maxSpecSize = 4 << 20;

struct SpecFile {
  std::string path;          // as found, for messages
  std::size_t priority = 0;  // the index of its directory
  std::expected<Spec, Unreadable> spec = std::unexpected(Because(""));
  // Why the file, or the directory it lies in, may be written by any user:
  // then anyone could put a device there, so it is not read at all. Empty
  // for a file that only its owners may write.
  std::string unsafe;
};

// Every spec file of `dirs`. A directory that does not exist holds none; one
// that cannot be read is an entry of its own, unreadable, whose kind is not
// known.
std::vector<SpecFile> Scan(const std::vector<std::string>& dirs);

}  // namespace cdi
