// The headers of the tar streams kestrune writes: ustar, with a pax extended
// header in front where ustar cannot hold a member exactly (names and link
// targets over 100 bytes, times with nanoseconds or outside ustar's range,
// sizes of 8 GiB and more). GNU tar, libarchive, Go's archive/tar and our
// own layer reader all read both.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace image {

inline constexpr size_t tarBlock = 512;

enum class TarType : char { Regular = '0', HardLink = '1', Symlink = '2', Directory = '5', Fifo = '6' };

struct TarMember {
  std::string_view name;
  TarType type;
  mode_t mode;  // permission bits
  std::uint64_t size = 0;
  timespec mtime{0, 0};
  std::string_view link;  // a link's target
};

// One ustar header block: `name` and `link` of at most 100 bytes, uid and
// gid 0, a size beyond octal's reach in base-256.
std::string ustarHeader(std::string_view name, TarType type, mode_t mode, std::uint64_t size, std::int64_t mtime,
                        std::string_view link = {});

// The header blocks of `m`: a pax extended header when one is needed, then
// the ustar header.
std::string memberHeader(const TarMember& m);

// The zeros that fill a member of `size` bytes up to a whole block.
std::string_view tarPadding(std::uint64_t size);

}  // namespace image
