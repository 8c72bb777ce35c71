/*
 * Writes an image layout as a tar stream through one buffer, keeping count of the archive position
 * as it goes. Begin comes first, then the blobs, then Finish with the index. A blob held in memory
 * goes out in one call; one of unknown size is streamed between StartBlob and EndBlob, with no
 * other member in between. The descriptor must be seekable and start at offset 0, because the
 * header of a streamed blob is filled in afterwards.
 */
#include "store/ociarchive.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/tarheader.h"
#include "sys/format.h"

namespace store {
namespace {

constexpr size_t bufferSize = 1 << 20;
constexpr std::string_view blobDir = "blobs/sha256/";

std::string blobName(const std::string& digest) { return std::string(blobDir) + std::string(digestHex(digest)); }

}  // namespace

OciArchiveWriter::OciArchiveWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  buffer_.reserve(bufferSize);
}

// A write may take only part of the bytes, so the loop goes on with the rest. The view points into
// the buffer, which is therefore cleared only at the end.
sys::Status OciArchiveWriter::flush() {
  std::string_view left = buffer_;
  while (!left.empty()) {
    ssize_t n = ::write(fd_, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys::Fail(sys::PathError("write", path_, errno));
    left.remove_prefix(static_cast<size_t>(n));
  }
  buffer_.clear();
  return {};
}

// The offset counts bytes still in the buffer too, so it is the position in the archive, not in
// the file so far. With 1048000 bytes buffered, a piece of 1000 would pass 1048576 and forces a
// flush first.
sys::Status OciArchiveWriter::put(std::string_view bytes) {
  offset_ += bytes.size();
  if (buffer_.size() + bytes.size() > bufferSize) {
    if (auto flushed = flush(); !flushed) return flushed;
    // A piece as big as the buffer goes out as it is.
    if (bytes.size() >= bufferSize) {
      buffer_.assign(bytes);
      return flush();
    }
  }
  buffer_.append(bytes);
  return {};
}

sys::Status OciArchiveWriter::pad(std::uint64_t size) { return put(tarPadding(size)); }

sys::Status OciArchiveWriter::member(std::string_view name, TarType type, std::string_view content) {
  const mode_t mode = type == TarType::Directory ? 0755 : 0644;
  if (auto put1 = put(ustarHeader(name, type, mode, content.size(), 0)); !put1) return put1;
  if (auto put2 = put(content); !put2) return put2;
  return pad(content.size());
}

sys::Status OciArchiveWriter::Begin() {
  if (auto m = member("oci-layout", TarType::Regular, R"({"imageLayoutVersion":"1.0.0"})"); !m) return m;
  if (auto m = member("blobs/", TarType::Directory, ""); !m) return m;
  return member(blobDir, TarType::Directory, "");
}

// The digest names the member, so the content is hashed before its header is written.
sys::Result<BlobRef> OciArchiveWriter::AddBlob(std::string_view content) {
  Sha256 hash;
  hash.Update(content);
  BlobRef ref{hash.Digest(), static_cast<std::int64_t>(content.size())};
  if (auto m = member(blobName(ref.digest), TarType::Regular, content); !m) return sys::Fail(m.error());
  return ref;
}

// Name and size are known only at the end, so a block of zeros holds the header's place.
sys::Status OciArchiveWriter::StartBlob() {
  headerAt_ = offset_;
  blobSize_ = 0;
  blobHash_ = Sha256();
  return put(std::string(tarBlock, '\0'));
}

sys::Status OciArchiveWriter::Append(std::string_view piece) {
  blobHash_.Update(piece);
  blobSize_ += piece.size();
  return put(piece);
}

sys::Result<BlobRef> OciArchiveWriter::EndBlob() {
  BlobRef ref{blobHash_.Digest(), static_cast<std::int64_t>(blobSize_)};
  if (auto padded = pad(blobSize_); !padded) return sys::Fail(padded.error());
  // The zeros may still be in the buffer; written after the real header, they would wipe it out.
  if (auto flushed = flush(); !flushed) return sys::Fail(flushed.error());
  const std::string h = ustarHeader(blobName(ref.digest), TarType::Regular, 0644, blobSize_, 0);
  for (size_t done = 0; done < h.size();) {
    // pwrite leaves the file position alone, so the next member still follows the padding.
    ssize_t n = ::pwrite(fd_, h.data() + done, h.size() - done, static_cast<off_t>(headerAt_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys::Fail(sys::PathError("write", path_, errno));
    done += static_cast<size_t>(n);
  }
  return ref;
}

sys::Status OciArchiveWriter::Finish(std::string_view indexJSON) {
  if (auto m = member("index.json", TarType::Regular, indexJSON); !m) return m;
  // The end of the archive: two blocks of zeros.
  if (auto end = put(std::string(2 * tarBlock, '\0')); !end) return end;
  return flush();
}

}  // namespace store
