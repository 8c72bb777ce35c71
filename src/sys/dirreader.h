// Reading a directory's entries from its descriptor, the one way every walk
// and listing here does it: getdents64 into a buffer of our own, so a reader
// costs no stream of the C library, starts over from the directory's start
// and tells each entry's type without following links.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"

namespace sys {

struct DirEntryRef {
  std::string_view name;  // valid until the next call of Next
  unsigned char type;     // DT_*; lstat's when the file system does not tell
  ino_t ino = 0;          // as the directory tells it
};

class DirReader {
 public:
  // Reads `dir` (open for reading; not taken over) from its start.
  explicit DirReader(int dir);

  // The next entry other than "." and "..": false at the end or on failure,
  // which Failure tells. An entry gone before its type could be asked for is
  // passed over.
  bool Next(DirEntryRef* entry);
  // After Next returned false: nullopt at the end, else what failed, for
  // the directory at `path`: "readdirent PATH: REASON", or
  // "lstat PATH/NAME: REASON".
  std::optional<Error> Failure(std::string_view path) const;

 private:
  int dir_;
  std::vector<char> buf_;
  size_t at_ = 0, end_ = 0;
  int err_ = 0;
  std::string failedName_;  // the entry whose lstat failed
};

}  // namespace sys
