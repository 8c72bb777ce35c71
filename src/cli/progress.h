// The progress line of a load on a terminal: drawn over itself in place,
// never as wide as the terminal (so it never wraps), and erased before
// anything else is printed. Plain text and carriage returns only, so it
// works on any terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace cli {

// The line of the step `what` ("Applying layer 2 of 3") for `read` of
// `size` bytes after `seconds`, in the longest form that has fewer than
// `width` characters; empty when none has. The narrower forms leave out
// `what` first, then the rate, then the amounts.
std::string progressText(std::string_view what, std::uint64_t read, std::uint64_t size, double seconds, unsigned width);
// The line while an image is copied from `source`, of a size nobody knows
// yet: "Copying SOURCE: 41.0 MiB, 20.5 MiB/s", the source left out first.
std::string copyingText(std::string_view source, std::uint64_t copied, double seconds, unsigned width);

class ProgressLine {
 public:
  explicit ProgressLine(int fd) : fd_(fd), start_(std::chrono::steady_clock::now()) {}
  // Each step measures its rate from its own start: the first step from
  // the line's making, as the load began then; a later one from the first
  // time it is shown.
  void Show(std::string_view what, std::uint64_t read, std::uint64_t size);
  void ShowCopying(std::string_view source, std::uint64_t copied);
  // A step of a size nobody knows: "Loading: 41.0 MiB, 20.5 MiB/s".
  void ShowUnsized(std::string_view what, std::uint64_t read);
  // Leaves the cursor at the start of an empty line; does nothing when no
  // line is shown.
  void Erase();

 private:
  double secondsInto(std::string_view step);
  void draw(const std::string& text);

  int fd_;
  std::string step_;
  std::chrono::steady_clock::time_point start_;
  size_t shown_ = 0;  // characters on the line now
};

}  // namespace cli
