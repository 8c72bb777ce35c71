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

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "image/digest.h"
#include "image/hashthread.h"
#include "image/image.h"
#include "image/tarheader.h"
#include "sys/error.h"

namespace image {

struct BlobRef {
  std::string digest;  // "sha256:HEX"
  std::int64_t size;
};

class OciArchiveWriter {
 public:
  // Writes to `file` from its start; its path names it in messages
  // ("write PATH: REASON").
  explicit OciArchiveWriter(const ArchiveFile& file);
  OciArchiveWriter(const OciArchiveWriter&) = delete;
  OciArchiveWriter& operator=(const OciArchiveWriter&) = delete;
  // Stops reading back a blob that was not ended.
  ~OciArchiveWriter();

  // The layout's oci-layout file and its blobs/ and blobs/sha256/ directories.
  sys::Status Begin();
  // A blob of known content.
  sys::Result<BlobRef> AddBlob(std::string_view content);
  // A blob that another writer (a compressor) writes straight into the
  // file: StartBlob puts all that was written so far out, and that writer
  // then writes at the file's offset until EndBlob. A thread of ours reads
  // the blob back as it grows, for its digest, so that little is left to
  // read when the other writer is done. The file must be open for reading
  // too.
  sys::Status StartBlob();
  // Fails once reading the blob back failed (as EndBlob would), so that
  // the other writer's input can stop early.
  sys::Status BlobFailure();
  sys::Result<BlobRef> EndBlob();
  // index.json and the end of the archive, all of it written out.
  sys::Status Finish(std::string_view indexJSON);

 private:
  sys::Status member(std::string_view name, TarType type, std::string_view content);
  sys::Status put(std::string_view bytes);
  sys::Status pad(std::uint64_t size);
  sys::Status flush();
  sys::Status follow(Sha256& hash);
  sys::Status hashTo(Sha256& hash, std::uint64_t end);

  int fd_;
  std::string path_;
  bool writeBack_;
  std::string buffer_;
  std::uint64_t offset_ = 0;  // of the end of what was put
  // The blob being written by another writer: where its header and its
  // content begin.
  std::uint64_t headerAt_ = 0;
  // The thread that follows the blob reads it back into chunk_, up to
  // hashedTo_; both are its own while it does. blobEnd_ is where the blob
  // ends, once EndBlob knows it.
  std::uint64_t hashedTo_ = 0;
  std::string chunk_;
  std::atomic<std::int64_t> blobEnd_ = -1;
  HashThread blobHash_;  // gone before what it uses
};

}  // namespace image
