#include "sys/openat2.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace sys {
namespace {

// A lookup loses that race only while a rename or mount lands inside its
// few microseconds; even a host renaming as fast as it can makes one in a
// few dozen fail, and never many in a row. A bound keeps a lookup from
// spinning forever should something else keep the kernel answering EAGAIN.
constexpr int raceAttempts = 128;

}  // namespace

Fd OpenAt2(int dir, const char* path, std::uint64_t flags, std::uint64_t resolve) {
  struct open_how how = {};
  how.flags = flags | O_CLOEXEC;
  how.resolve = resolve;
  for (int attempt = 1;; ++attempt) {
    Fd fd(static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how)));
    if (fd || errno != EAGAIN || attempt == raceAttempts) return fd;
  }
}

}  // namespace sys
