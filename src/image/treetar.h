// An image's root filesystem written out as one layer: a tar stream that the
// layer applier (layer.h) and other tools read back as the same tree, with
// every directory, file, symbolic link, hard link and named pipe, their
// permission bits and modification times (nanoseconds included). Entries
// belong to uid and gid 0, as the tree does inside the sandbox.
//
// The walk never follows a link and copes with trees deeper than a path can
// name. Entries come in byte order of their names, directories before what
// they hold, so the same tree always gives the same stream. Device nodes and
// sockets are left out: a store holds none (imports never make them), and
// the sandbox covers dev/ with its own.
//
// An image may hold entries that deny their owner reading or searching
// (an archive's mode 0000). Ours are opened all the same: the mode is
// widened for the owner while the entry is read and put back right after.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "image/image.h"
#include "sys/error.h"

namespace image {

// Takes the tar stream in order.
using TarSink = std::function<sys::Status(std::string_view)>;
// Writes the tree below `rootfs` to `out`; returns the digest of the stream
// ("sha256:HEX"), the layer's diff ID. Errors name the entry in %q form,
// as its name came from an image.
sys::Result<std::string> writeTree(int rootfsFd, const std::string& rootfs, const TarSink& out,
                                   const TarObserver& observe = {});

}  // namespace image
