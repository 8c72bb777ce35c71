/*
 * Helpers around owned descriptors, whose failures come back with their errno, except in WriteAll,
 * which just stops.
 */
#include "sys/fd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace sys {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status Pipe(Fd* readEnd, Fd* writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error("pipe: " + Reason(errno), errno));
  readEnd->reset(fds[0]);
  writeEnd->reset(fds[1]);
  return {};
}

Status SetNonblocking(int fd) {
  if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return Fail(Error("fcntl: " + Reason(errno), errno));
  return {};
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // After a short write the loop goes on with the rest: if 4 of 10 bytes were taken, 6 remain.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

Result<Fd> MemoryFile(const char* name) {
  // Kernels before 6.3 know no MFD_NOEXEC_SEAL and refuse it.
  constexpr unsigned noexecSeal = 0x8;
  Fd fd(::memfd_create(name, MFD_CLOEXEC | noexecSeal));
  // EINVAL is the answer to a flag the kernel does not know; any other failure is not retried.
  if (!fd && errno == EINVAL) fd.reset(::memfd_create(name, MFD_CLOEXEC));
  if (!fd) return Fail(Error("memfd_create: " + Reason(errno), errno));
  return fd;
}

}  // namespace sys
