/*
 * Streams the members of a tar archive to one descriptor through a buffer, and names each blob by
 * the SHA-256 of its content. A member known in full goes out as header, content and padding. For
 * a streamed blob, StartBlob reserves the header block, another writer appends at the shared file
 * offset, and EndBlob hashes what it wrote and fills the header in. Begin comes first and Finish
 * last, and no other member may be added between StartBlob and EndBlob, because offset_ does not
 * follow the other writer until EndBlob sets it.
 */
#include "image/ociarchive.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "image/tarheader.h"
#include "sys/format.h"

namespace image {
namespace {

constexpr size_t bufferSize = 1 << 20;
constexpr std::string_view blobDir = "blobs/sha256/";

std::string blobName(const std::string& digest) { return std::string(blobDir) + std::string(digestHex(digest)); }

}  // namespace

OciArchiveWriter::OciArchiveWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  buffer_.reserve(bufferSize);
}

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

sys::Status OciArchiveWriter::put(std::string_view bytes) {
  // Counts bytes still in the buffer too, so offset_ is where the next piece will lie in the file,
  // not how far the file has been written.
  offset_ += bytes.size();
  if (buffer_.size() + bytes.size() > bufferSize) {
    if (auto flushed = flush(); !flushed) return flushed;
    // A piece as big as the buffer goes out as it is.
    if (bytes.size() >= bufferSize) {
      // The flush above emptied the buffer, so replacing its content loses nothing and keeps the
      // order.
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

sys::Result<BlobRef> OciArchiveWriter::AddBlob(std::string_view content) {
  Sha256 hash;
  hash.Update(content);
  BlobRef ref{hash.Digest(), static_cast<std::int64_t>(content.size())};
  if (auto m = member(blobName(ref.digest), TarType::Regular, content); !m) return sys::Fail(m.error());
  return ref;
}

sys::Status OciArchiveWriter::StartBlob() {
  headerAt_ = offset_;
  hashedTo_ = headerAt_ + tarBlock;
  blobHash_ = Sha256();
  if (auto reserved = put(std::string(tarBlock, '\0')); !reserved) return reserved;
  // The reserved block must be in the file before the other writer starts, or its first bytes
  // would land where the header belongs.
  return flush();
}

sys::Status OciArchiveWriter::hashTo(std::uint64_t end) {
  chunk_.resize(bufferSize);
  while (hashedTo_ < end) {
    // pread leaves the shared file offset alone, so hashing can go on while the other writer is
    // still appending. Reaching the end of the file before `end` is reported as EIO.
    ssize_t n = ::pread(fd_, chunk_.data(), std::min<std::uint64_t>(chunk_.size(), end - hashedTo_),
                        static_cast<off_t>(hashedTo_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sys::Fail(sys::PathError("read", path_, n < 0 ? errno : EIO));
    blobHash_.Update(chunk_.data(), static_cast<size_t>(n));
    hashedTo_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

// The other writer moves the offset of the file description we share.
sys::Status OciArchiveWriter::CatchUp() {
  const off_t end = ::lseek(fd_, 0, SEEK_CUR);
  if (end < 0) return sys::Fail(sys::PathError("seek", path_, errno));
  return hashTo(static_cast<std::uint64_t>(end));
}

sys::Result<BlobRef> OciArchiveWriter::EndBlob() {
  const off_t end = ::lseek(fd_, 0, SEEK_CUR);
  if (end < 0) return sys::Fail(sys::PathError("seek", path_, errno));
  const std::uint64_t start = headerAt_ + tarBlock;
  if (auto hashed = hashTo(static_cast<std::uint64_t>(end)); !hashed) return sys::Fail(hashed.error());
  offset_ = static_cast<std::uint64_t>(end);
  // With the header at 2048 and the file ending at 12560, the content starts at 2560 and is 10000
  // bytes long, so 240 bytes of padding complete its last 512-byte block.
  const std::uint64_t size = offset_ - start;
  BlobRef ref{blobHash_.Digest(), static_cast<std::int64_t>(size)};
  if (auto padded = pad(size); !padded) return sys::Fail(padded.error());
  if (auto flushed = flush(); !flushed) return sys::Fail(flushed.error());
  const std::string h = ustarHeader(blobName(ref.digest), TarType::Regular, 0644, size, 0);
  for (size_t done = 0; done < h.size();) {
    // pwrite fills the gap without moving the file offset, which stays after the padding, where
    // the next member goes.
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

}  // namespace image
