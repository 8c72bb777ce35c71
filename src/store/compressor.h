// Compressing a stream with the host's zstd on all cores: a child of ours
// (it dies with kestrune), fed through one pipe and read through another.
// Both pipes are driven from this thread: while the child cannot take more,
// what it has compressed is handed on, so neither side ever waits for the
// other for good.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sys/error.h"

namespace store {

// Takes the compressed bytes in order; a failure ends the compression.
using CompressedSink = std::function<sys::Status(std::string_view)>;

class Compressor {
 public:
  // Starts `zstd -T0`: "exec: ...", "fork/exec ...", "pipe: ..." when it cannot.
  static sys::Result<Compressor> Start(CompressedSink sink);
  Compressor(Compressor&&) noexcept;
  Compressor& operator=(Compressor&&) = delete;
  // Kills a child that was not finished.
  ~Compressor();

  // Hands `data` to the child, and its output to the sink meanwhile.
  sys::Status Write(std::string_view data);
  // Closes the child's input, hands on the rest of its output and waits for
  // it. Fails when it failed: "zstd: MESSAGES" or "zstd: exit status N".
  sys::Status Finish();

 private:
  struct State;
  explicit Compressor(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace store
