// Applying one layer of an image to the root filesystem being assembled.
//
// A layer is a tar stream, read once with libarchive from a LayerStream
// (stream.h), which hashes the blob and decompresses it; the digest is
// compared when the stream ends, and a mismatch fails the import, which
// then publishes nothing of what the layer made. Entries
// follow the OCI image layer rules: ".wh.NAME" removes NAME of the layers
// below, ".wh..wh..opq" empties its directory of them, and hard links may
// name files of this layer or of lower ones.
//
// Every entry is hostile input: absolute names count from the image's root,
// a name or hard link whose ".." would climb out of it is refused, and links
// on the way are resolved inside the root (tree.h). Files belong to the
// caller and get the modes tar gives a plain archive's: the umask applies,
// and no set-user-ID, set-group-ID or sticky bit is kept; device nodes and
// sockets are not made, nor anything below dev/, which the sandbox always
// covers with its own.
#pragma once

#include <cstdint>
#include <string>

#include "image/hashwork.h"
#include "image/layout.h"
#include "image/pool.h"
#include "image/record.h"
#include "image/stream.h"
#include "image/tree.h"
#include "sys/error.h"

namespace image {

// Where an application keeps what it unpacks for other imports: the pool
// that its files join, and the record of the layer being written. Either
// may be missing.
struct Keeping {
  Pool* pool = nullptr;
  SplitRecorder* recorder = nullptr;
  HashWork* hashes = nullptr;  // where the stream's and the files' hashes are computed; needed with a pool
};

// The layer's uncompressed stream as it was read.
struct LayerRead {
  std::string digest;  // "sha256:HEX", what a config's diff ID must say
  std::int64_t size = 0;
};

// Applies the layer `blob` of the layout directory `layout` to `tree`,
// telling `observe` (when set) how far it has read the blob.
sys::Result<LayerRead> applyLayer(Tree& tree, int layout, const LayerBlob& blob, const BlobObserver& observe = {},
                                  const Keeping& keep = {});

// Applies a kept layer again: its split's entries, its files linked from
// the pool.
sys::Status replayLayer(Tree& tree, SplitReplay& replay, Pool& pool);

}  // namespace image
