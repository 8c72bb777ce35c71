// The progress line of a load on a terminal: drawn over itself in place,
// never as wide as the terminal (so it never wraps), and erased before
// anything else is printed. Plain text and carriage returns only, so it
// works on any terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace cli {

// The line for `read` of `size` bytes after `seconds`, in the longest form
// that has fewer than `width` characters; empty when none has.
std::string progressText(std::uint64_t read, std::uint64_t size, double seconds, unsigned width);

class progressLine {
 public:
  explicit progressLine(int fd) : fd_(fd), start_(std::chrono::steady_clock::now()) {}
  void Show(std::uint64_t read, std::uint64_t size);
  // Leaves the cursor at the start of an empty line; does nothing when no
  // line is shown.
  void Erase();

 private:
  int fd_;
  std::chrono::steady_clock::time_point start_;
  size_t shown_ = 0;  // characters on the line now
};

}  // namespace cli
