// Compressing a stream with the host's zstd on all cores: a child of ours
// (it dies with kestrune), fed through a pipe, that writes its output
// straight into a file of ours. The compression and the writing of the file
// then run beside the reading of what is compressed, as in a shell pipeline.
#pragma once

#include <memory>
#include <string_view>

#include "sys/error.h"

namespace image {

class Compressor {
 public:
  // Starts `zstd -T0` writing to `out` at its offset; "exec: ...",
  // "fork/exec ...", "pipe: ..." when it cannot. Until Finish, nothing else
  // may write to `out`.
  static sys::Result<Compressor> Start(int out);
  Compressor(Compressor&&) noexcept;
  Compressor& operator=(Compressor&&) = delete;
  // Kills a child that was not finished.
  ~Compressor();

  // Hands `data` to the child. A child that stopped reading has failed:
  // the error says why, as Finish does.
  sys::Status Write(std::string_view data);
  // Closes the child's input and waits for it to write the rest. Fails
  // when it failed: "zstd: MESSAGES" or "zstd: exit status N".
  sys::Status Finish();

 private:
  struct State;
  explicit Compressor(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace image
