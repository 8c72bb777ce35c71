/*
 * Gathers a stream in 1 MiB buffers and hands each full one to the hash thread and then to the
 * sink; Put goes through Filled, which flushes a full buffer, and Close sends the shorter last
 * piece.
 */
#include "image/piecewriter.h"

#include <algorithm>

namespace image {
namespace {

constexpr std::size_t pieceSize = 1 << 20;

}  // namespace

PieceWriter::PieceWriter(const Sink& out) : out_(out) {
  for (std::vector<char>& b : buffers_) b.resize(pieceSize);
  buffer_ = &buffers_[current_];
}

sys::Status PieceWriter::flush() {
  std::string_view bytes(buffer_->data(), used_);
  used_ = 0;
  if (auto hashing = hash_.Add(bytes); !hashing) return hashing;
  if (auto written = out_(bytes); !written) return written;
  current_ = (current_ + 1) % buffers_.size();
  buffer_ = &buffers_[current_];
  // Piece 3 goes into the buffer that held piece 0: pieces 1 and 2 may still be waiting for their
  // hash, but piece 0 must be done, or its bytes would change under it.
  hash_.Wait(buffers_.size() - 1);
  return {};
}

sys::Status PieceWriter::Filled(std::size_t n) {
  used_ += n;
  if (used_ < buffer_->size()) return {};
  return flush();
}

sys::Status PieceWriter::Put(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::span<char> room = Room();
    const std::size_t n = std::min(bytes.size(), room.size());
    std::copy_n(bytes.data(), n, room.data());
    bytes.remove_prefix(n);
    if (auto filled = Filled(n); !filled) return filled;
  }
  return {};
}

sys::Result<std::string> PieceWriter::Close() {
  if (used_ > 0)
    if (auto flushed = flush(); !flushed) return sys::Fail(flushed.error());
  return hash_.Digest();
}

}  // namespace image
