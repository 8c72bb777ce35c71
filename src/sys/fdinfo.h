// How far a process tree has read a file, from /proc: no byte of the file
// passes through us.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace sys {

// The offset of the descriptors that `root` or one of its descendants holds
// open on `file` (matched by device and inode), the largest one when there
// are several; nullopt when none holds it open or /proc cannot tell. tar
// reads a plain archive itself and hands a compressed one to a decompressor
// it starts, so the reader is found afresh at every call.
std::optional<std::uint64_t> ReadOffset(pid_t root, const struct stat& file);

}  // namespace sys
