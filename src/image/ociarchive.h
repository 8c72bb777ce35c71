// Writing an OCI image archive: an OCI image layout (oci-layout, index.json,
// blobs/sha256/...) as the members of one plain tar file, the form that
// `skopeo copy oci-archive:FILE` and `load -i FILE` read.
//
// The members are few and have short names: plain ustar headers, a size
// beyond 8 GiB in the base-256 form that GNU tar, libarchive and Go's
// archive/tar all read. A blob whose digest and size are
// known only at its end (the compressed layer, streamed) gets a header
// reserved before its content, filled in once the content is complete; the
// file must therefore be seekable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "image/digest.h"
#include "image/tarheader.h"
#include "sys/error.h"

namespace image {

struct BlobRef {
  std::string digest;  // "sha256:HEX"
  std::int64_t size;
};

class OciArchiveWriter {
 public:
  // Writes to `fd` from its start; `path` names the file in messages
  // ("write PATH: REASON").
  OciArchiveWriter(int fd, std::string path);

  // The layout's oci-layout file and its blobs/ and blobs/sha256/ directories.
  sys::Status Begin();
  // A blob of known content.
  sys::Result<BlobRef> AddBlob(std::string_view content);
  // A blob that another writer (a compressor) writes straight into the
  // file: StartBlob puts all that was written so far out, and that writer
  // then writes at the file's offset until EndBlob, which reads the blob
  // back for its digest. The file must be open for reading too.
  sys::Status StartBlob();
  // Hashes what the other writer has written so far, so that little is
  // left to read when it is done.
  sys::Status CatchUp();
  sys::Result<BlobRef> EndBlob();
  // index.json and the end of the archive, all of it written out.
  sys::Status Finish(std::string_view indexJSON);

 private:
  sys::Status member(std::string_view name, TarType type, std::string_view content);
  sys::Status put(std::string_view bytes);
  sys::Status pad(std::uint64_t size);
  sys::Status flush();
  sys::Status hashTo(std::uint64_t end);

  int fd_;
  std::string path_;
  std::string buffer_;
  std::uint64_t offset_ = 0;  // of the end of what was put
  // The blob being written by another writer: where its header and its
  // content begin.
  std::uint64_t headerAt_ = 0;
  std::uint64_t hashedTo_ = 0;  // the offset up to which the blob is hashed
  Sha256 blobHash_;
  std::string chunk_;
};

}  // namespace image
