// Descriptors: owning one, making a pipe or a file in memory, writing all of a text.
#pragma once

#include <string_view>

#include "sys/error.h"

namespace sys {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A pipe whose two ends are close-on-exec, so no child inherits them. "pipe: REASON"
Status Pipe(Fd* readEnd, Fd* writeEnd);

// Makes reads and writes on `fd` return at once instead of blocking. "fcntl: REASON"
Status SetNonblocking(int fd);

// Writes all of `data` to `fd`, retrying short writes; errors are ignored.
void WriteAll(int fd, std::string_view data);

// A new file in memory, close-on-exec, that exists only while open and is
// never executable: kernels that tell the kinds apart (vm.memfd_noexec)
// refuse a memory file that could be. "memfd_create: REASON"
Result<Fd> MemoryFile(const char* name);

}  // namespace sys
