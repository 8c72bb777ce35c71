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

#include "image/layout.h"
#include "image/stream.h"
#include "image/tree.h"
#include "sys/error.h"

namespace image {

// Applies the layer `blob` of the layout directory `layout` to `tree`,
// telling `observe` (when set) how far it has read the blob.
sys::Status applyLayer(Tree& tree, int layout, const LayerBlob& blob, const BlobObserver& observe = {});

}  // namespace image
