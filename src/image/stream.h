// The bytes of one layer blob as the tar reader takes them. The blob is read
// once, as a stream, and hashed on the way. A compressed blob passes through
// a decompressor of the host's, the codec's fastest one on PATH (igzip,
// pigz or gzip for gzip; codec.h), as a flat archive passes through
// gzip or zstd when tar unpacks it: started as a child of ours (it dies
// with kestrune), fed through one pipe
// and read through another, so that decompression runs on another core and
// the decompressor of hostile input is the one the distribution keeps
// updated.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "image/layout.h"
#include "sys/error.h"
#include "sys/fd.h"

namespace image {

// Told how many bytes of the blob have been read, and how big it is: as the
// stream begins, then a few times a second.
using BlobObserver = std::function<void(std::uint64_t read, std::uint64_t size)>;

class LayerStream {
 public:
  // Reads `blob` from `fd`, open at its start. A decompressor that cannot be
  // started shows as a failed read; Finish tells why.
  LayerStream(sys::Fd fd, const LayerBlob& blob, BlobObserver observe);
  LayerStream(const LayerStream&) = delete;
  LayerStream& operator=(const LayerStream&) = delete;
  ~LayerStream();

  // The next piece of the tar stream: its size, 0 at its end, -1 on
  // failure. `*out` stays valid until the next call.
  ssize_t Next(const void** out);
  // Whether the blob is compressed, once Next was called: otherwise the
  // stream is the blob itself.
  bool Compressed() const;

  // Once the tar reader is done with the stream: stops the decompressor,
  // reads and hashes the rest of the blob. Fails when the blob could not be
  // read or is not what its descriptor says, which explains any other
  // failure.
  sys::Status Finish();

  // After Finish, what made the stream fail when the blob did not: the
  // decompressor could not start, or it failed, in its own words. Only a
  // decompressor whose output was read to its end can tell: one still
  // running when the tar reader was done is killed, as nothing more of it
  // is needed, and says nothing.
  std::optional<sys::Error> Failure() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace image
