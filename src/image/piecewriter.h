// A layer's stream put out in pieces of 1 MiB: fewer, larger writes for the
// compressor to wake up to than one per header. Each piece is hashed on a
// thread of its own (hashthread.h), where it lies, while the next ones are
// filled: the buffers take turns, and one is filled again only once its
// last piece is hashed.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/hashthread.h"
#include "sys/error.h"

namespace image {

class PieceWriter {
 public:
  // Takes the stream in order.
  using Sink = std::function<sys::Status(std::string_view)>;

  explicit PieceWriter(const Sink& out);

  // Room at the end of the stream, to read into: never empty.
  std::span<char> Room() { return {buffer_->data() + used_, buffer_->size() - used_}; }
  // The first `n` bytes of Room() now belong to the stream.
  sys::Status Filled(std::size_t n);
  // Copies `bytes` to the end of the stream.
  sys::Status Put(std::string_view bytes);
  // Puts out the rest: the digest of the whole stream ("sha256:HEX").
  sys::Result<std::string> Close();

 private:
  sys::Status flush();

  const Sink& out_;
  std::array<std::vector<char>, 3> buffers_;
  std::size_t current_ = 0;
  std::vector<char>* buffer_;  // the one being filled
  std::size_t used_ = 0;
  HashThread hash_;  // gone before the buffers it reads
};

}  // namespace image
