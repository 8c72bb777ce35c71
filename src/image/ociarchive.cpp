/*
 * Writes an OCI image layout as a tar archive straight into an open file. Begin comes first, then
 * the blobs, then Finish with the index that names them. Small members pass through a buffer that
 * put fills and flush empties. A large blob is written by someone else through the same file
 * description between StartBlob and EndBlob, while a second thread reads it back to hash it, so
 * its digest is ready soon after its last byte.
 */
#include "image/ociarchive.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "image/tarheader.h"
#include "sys/format.h"

namespace image {
namespace {

constexpr size_t bufferSize = 1 << 20;
// How long the blob's reader waits before it looks again for more of it.
constexpr auto followInterval = std::chrono::milliseconds(1);
constexpr std::string_view blobDir = "blobs/sha256/";

std::string blobName(const std::string& digest) { return std::string(blobDir) + std::string(digestHex(digest)); }

}  // namespace

OciArchiveWriter::OciArchiveWriter(const ArchiveFile& file) : fd_(file.fd), path_(file.path), writeBack_(file.flushed) {
  buffer_.reserve(bufferSize);
}

// Any value from 0 up tells follow that the blob has ended, and 0 is never past what was hashed,
// so it returns without reading more. Left at -1, the follower of an abandoned blob would go on
// looking for ever.
OciArchiveWriter::~OciArchiveWriter() { blobEnd_ = 0; }

sys::Status OciArchiveWriter::flush() {
  std::string_view left = buffer_;
  // A write may take only part of what it is given; `left` is what remains.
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
  // Counts bytes as they are accepted, so it runs ahead of the file's own offset by whatever is
  // still in the buffer.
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

// A header, the content, and zeros up to the next block of 512: 30 bytes of content are followed
// by 482 of padding.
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
  // The member is named by its digest, so the content must be hashed before its header can be
  // written.
  BlobRef ref{hash.Digest(), static_cast<std::int64_t>(content.size())};
  if (auto m = member(blobName(ref.digest), TarType::Regular, content); !m) return sys::Fail(m.error());
  return ref;
}

// Reserves a block for the header, whose name and size are not known yet, and starts the hash
// behind it. The flush has to come before the other writer starts, so that its first byte lands
// right after that block. Until EndBlob nothing may go through put, or it would end up inside the
// blob.
sys::Status OciArchiveWriter::StartBlob() {
  headerAt_ = offset_;
  // Set with blobEnd_ before the hash starts, because its thread reads both. Directly after Begin
  // the header is at 2048 and the blob at 2560.
  hashedTo_ = headerAt_ + tarBlock;
  blobEnd_ = -1;
  if (auto reserved = put(std::string(tarBlock, '\0')); !reserved) return reserved;
  if (auto flushed = flush(); !flushed) return flushed;
  return blobHash_.Add([this](Sha256& hash) { return follow(hash); });
}

// On the hash's thread: reads the blob back as the other writer moves the
// offset of the file description we share, until EndBlob tells where the
// blob ends. It looks again after a short while when the blob has not
// grown: the other writer gives its output in large pieces.
sys::Status OciArchiveWriter::follow(Sha256& hash) {
  for (;;) {
    // Once the end is known, one more round hashes what is left and the round after it returns.
    const std::int64_t last = blobEnd_.load();
    const off_t end = last >= 0 ? last : ::lseek(fd_, 0, SEEK_CUR);
    if (end < 0) return sys::Fail(sys::PathError("seek", path_, errno));
    if (static_cast<std::uint64_t>(end) > hashedTo_) {
      const std::uint64_t from = hashedTo_;
      if (auto hashed = hashTo(hash, static_cast<std::uint64_t>(end)); !hashed) return hashed;
      // Started only: a file system that cannot is flushed as a whole.
      if (writeBack_)
        (void)::sync_file_range(fd_, static_cast<off_t>(from), static_cast<off_t>(hashedTo_ - from),
                                SYNC_FILE_RANGE_WRITE);
    } else if (last >= 0) {
      return {};
    } else {
      std::this_thread::sleep_for(followInterval);
    }
  }
}

sys::Status OciArchiveWriter::hashTo(Sha256& hash, std::uint64_t end) {
  chunk_.resize(bufferSize);
  while (hashedTo_ < end) {
    // pread leaves the shared offset alone; a plain read would move the place where the other
    // writer continues.
    ssize_t n = ::pread(fd_, chunk_.data(), std::min<std::uint64_t>(chunk_.size(), end - hashedTo_),
                        static_cast<off_t>(hashedTo_));
    if (n < 0 && errno == EINTR) continue;
    // These bytes were already written, so reading none means the file got shorter and counts as
    // an error.
    if (n <= 0) return sys::Fail(sys::PathError("read", path_, n < 0 ? errno : EIO));
    hash.Update(chunk_.data(), static_cast<size_t>(n));
    hashedTo_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

sys::Status OciArchiveWriter::BlobFailure() { return blobHash_.Failure(); }

// The other writer must be done by now, as the current offset is taken for the end of the blob.
sys::Result<BlobRef> OciArchiveWriter::EndBlob() {
  const off_t end = ::lseek(fd_, 0, SEEK_CUR);
  if (end < 0) return sys::Fail(sys::PathError("seek", path_, errno));
  const std::uint64_t start = headerAt_ + tarBlock;
  // Must come before the digest is asked for, since follow returns only once it has seen this
  // value.
  blobEnd_ = end;
  auto digest = blobHash_.Digest();
  if (!digest) return sys::Fail(digest.error());
  // The blob did not pass through put, so the count is brought up to date here, before the padding
  // adds to it.
  offset_ = static_cast<std::uint64_t>(end);
  const std::uint64_t size = offset_ - start;
  BlobRef ref{std::move(*digest), static_cast<std::int64_t>(size)};
  if (auto padded = pad(size); !padded) return sys::Fail(padded.error());
  if (auto flushed = flush(); !flushed) return sys::Fail(flushed.error());
  const std::string h = ustarHeader(blobName(ref.digest), TarType::Regular, 0644, size, 0);
  for (size_t done = 0; done < h.size();) {
    // Fills in the reserved block without moving the file's offset, which stays after the padding
    // for the next member.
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
