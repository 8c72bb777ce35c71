// Image layouts unpacked into the staging directory: an OCI image layout
// (oci-layout, index.json, blobs/) or a Docker archive (manifest.json with
// its layer files), as `tar` unpacked them or skopeo wrote them. This finds
// the image for this host in one and lists its layers; every document is
// checked against its digest before it is read, and every file is opened
// beneath the layout, never through a link that leads out of it, since the
// archive's own links and names are as hostile as its layers.
#pragma once

#include <cstdint>
#include <string>

#include "image/manifest.h"
#include "sys/error.h"
#include "sys/fd.h"

namespace image {

// What an unpacked archive is: a root filesystem of its own, or the layers
// of an image.
enum class LayoutKind { Flat, Oci, Docker };

// What the unpacked archive in `dir` (open for reading as `dirFd`) is, from
// its top level alone: an OCI layout when it holds a file oci-layout, a
// Docker archive when it holds a manifest.json that lists images, and a root
// filesystem otherwise.
sys::Result<LayoutKind> detectLayout(int dirFd, const std::string& dir);

struct LayerBlob {
  std::string path;    // beneath the layout
  std::string digest;  // what its bytes must hash to
  std::int64_t size;   // -1 when the layout does not say
  Compression compression;
};

// Whether `layout` (a directory descriptor) holds a layout of `kind` at its top.
bool holdsLayout(int layout, LayoutKind kind);

// Which image of a layout to take.
struct ImageChoice {
  std::string ref;         // the REF of a reference (a ref name, a tag, @N); empty: the sole image
  bool directory = false;  // read in place as oci:DIR, which then names it in messages
};

// The chosen image of a layout, as its documents describe it.
struct LayoutImage {
  std::vector<LayerBlob> layers;  // bottom first
  std::string config;             // the config blob, checked against its digest
  std::string manifestDigest;     // of the manifest read; empty for a Docker archive, which has none
};

// The chosen image in the layout (a directory descriptor).
sys::Result<LayoutImage> layoutImage(int layout, LayoutKind kind, const ImageChoice& choice = {});

// Opens the regular file `rel` beneath `layout` (a directory descriptor).
// Links are followed only while they stay beneath it (a Docker archive's
// layer.tar -> ../HEX.tar); "..", absolute names and links that lead out,
// and anything but a regular file, are refused.
sys::Result<sys::Fd> openInLayout(int layout, const std::string& rel);

}  // namespace image
