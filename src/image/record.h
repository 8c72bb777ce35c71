// The layers kept in the user's area of the store, so that a later import
// builds the same layer again without its blob, and save writes it out byte
// for byte:
//
//   AREA/layers/HEX/split    the layer's tar stream (uncompressed) without
//                            the content of its pooled files, which the pool
//                            holds (pool.h)
//   AREA/layers/HEX/objects  the content hashes of those files, sorted, one
//                            a line: what keeps their objects in the pool
//   AREA/layers/HEX/info     {"size": N, "blobs": [{"digest": D, "size": N}]}:
//                            the stream's size and the blobs it came from
//   AREA/layers/.new~X       a record being written, published by one rename
//   AREA/layers/.gone~X      a record being removed
//
// HEX is the hex of the layer's diff ID, the SHA-256 of its stream, checked
// while the stream was read: a record holds exactly what its name says.
//
// The split is a sequence of pieces: 'R', a 32-bit little-endian length and
// that many bytes of the stream; or 'F', a 64-bit little-endian length and
// the 32 bytes of a SHA-256: that many bytes of the stream are the content
// of the pooled file of that hash.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "image/digest.h"
#include "image/pool.h"
#include "sys/error.h"
#include "sys/fd.h"

namespace image {

// A compressed form of a layer: what a manifest names.
struct BlobName {
  std::string digest;
  std::int64_t size;
};

// Cuts a layer's stream into its split while the tar reader reads it. The
// reader's position (archive_filter_bytes) tells what it has taken: bytes
// before it are either stream or the content of the one entry declared.
class SplitRecorder {
 public:
  // A new record in AREA/layers/.new~X.
  static sys::Result<SplitRecorder> Begin(int area);
  SplitRecorder(SplitRecorder&&) = default;
  SplitRecorder& operator=(SplitRecorder&&) = delete;
  ~SplitRecorder();

  // The stream's next bytes, as handed to the tar reader: borrowed until
  // `release`, which keeps what is still to be cut before the bytes go.
  void stream(const void* data, std::size_t size);
  void release();
  // The reader has taken the stream up to `pos`.
  sys::Status consumed(std::int64_t pos);
  // The `size` bytes from `pos` (where the reader stands) are a file's content.
  void content(std::int64_t pos, std::int64_t size);
  // That content is read: its piece goes into the split, its hash (hex)
  // told later with `pooled` under the number returned, once known.
  std::size_t contentRead();
  // The content of piece `slot` is pooled with `hash`.
  sys::Status pooled(std::size_t slot, const std::string& hash);
  void spoil() { spoiled_ = true; }

  // Publishes the record as the layer `digest` ("sha256:HEX") of `size`
  // bytes, read from `blob`; one that another import published first stays.
  // False when no record could be kept (the stream could not be cut).
  sys::Result<bool> publish(const std::string& digest, std::int64_t size, const BlobName& blob);

 private:
  SplitRecorder(int area, std::string dir, sys::Fd split)
      : area_(area), dir_(std::move(dir)), split_(std::move(split)) {}
  sys::Status classify();
  void raw(std::string_view bytes);
  sys::Status flush();

  int area_;
  std::string dir_;  // below AREA
  sys::Fd split_;
  // The stream's bytes from pendingAt_ on: those kept from earlier pieces
  // (from pending_[head_]), then the piece the reader has now (from
  // current_[currentHead_]).
  std::size_t available() const { return pending_.size() - head_ + currentSize_ - currentHead_; }
  void take(std::size_t n, bool keep);
  std::string pending_;
  std::size_t head_ = 0;
  const char* current_ = nullptr;
  std::size_t currentSize_ = 0, currentHead_ = 0;
  std::int64_t pendingAt_ = 0;
  std::int64_t consumed_ = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> region_;  // [start, end) of the declared content
  std::string out_;                                              // split bytes not yet written
  std::int64_t written_ = 0;                                     // split bytes written before out_
  std::vector<std::int64_t> slots_;                              // where each content piece's hash goes
  std::size_t unknown_ = 0;                                      // content pieces whose hash is not told yet
  std::size_t rawAt_ = std::string::npos;                        // the open 'R' piece's header in out_
  std::set<std::string> objects_;
  bool spoiled_ = false;
  bool published_ = false;
};

// A kept layer's stream, for the tar reader: the split's pieces, and the
// pool's content where the reader asks for it (a skip passes over it).
class SplitReplay {
 public:
  // The record of `digest`, or nullopt when the area holds none.
  static sys::Result<std::optional<SplitReplay>> Open(int area, const std::string& digest, Pool& pool);

  // The next bytes of the stream: their size, 0 at its end, -1 on failure.
  std::int64_t read(const void** out);
  // Passes over up to `request` bytes; how many.
  std::int64_t skip(std::int64_t request);
  // The content hash of the pooled file whose content begins at `pos`.
  const std::string* contentAt(std::int64_t pos, std::int64_t size) const;
  std::optional<sys::Error> failure() const { return failure_; }
  std::int64_t size() const { return size_; }

 private:
  struct Piece {
    std::int64_t at;      // in the stream
    std::int64_t length;  // in the stream
    std::size_t raw;      // offset in text_ of a raw piece
    std::string hash;     // of a content piece; empty for a raw one
  };
  SplitReplay(std::string text, std::vector<Piece> pieces, Pool& pool)
      : text_(std::move(text)), pieces_(std::move(pieces)), pool_(&pool) {}

  std::string text_;
  std::vector<Piece> pieces_;
  std::map<std::int64_t, std::size_t> contents_;  // stream offset -> piece
  Pool* pool_;
  std::size_t piece_ = 0;
  std::int64_t within_ = 0;
  std::int64_t size_ = 0;
  sys::Fd object_;  // the open content piece's object
  std::size_t objectPiece_ = std::string::npos;
  std::string buffer_;
  std::optional<sys::Error> failure_;
};

// The layers the area keeps (their hex digests), with the blobs each came from.
using KeptLayers = std::map<std::string, std::vector<BlobName>>;
KeptLayers keptLayers(int area);

// Adds `blob` to the blobs the record of `digest` came from, when it is new.
void noteBlob(int area, const std::string& digest, const BlobName& blob);

// The tree that tar made of a root filesystem archive, kept for the next
// load of the same archive as listTree listed it (clone.h), under the
// archive's digest and the umask it was unpacked under:
//
//   AREA/archives/HEX.UMASK  the listing, HEX the archive's SHA-256, UMASK
//                            in octal ("0022")
//
// archiveKey gives that name; the first listing kept under it stays. A
// listing that cannot be kept is no failure: it would only be a saving.
std::string archiveKey(std::string_view digest, std::string_view umask);
sys::Status keepArchiveTree(int area, std::string_view digest, std::string_view umask, const std::string& listing);
sys::Result<std::optional<std::string>> keptArchiveTree(int area, std::string_view digest, std::string_view umask);

// Removes every record not in `live` (hex digests), every kept archive not
// in `liveArchives` (archiveKey), what interrupted writes and removals left,
// and every pooled object whose content no remaining record holds.
sys::Status sweepArea(int area, const std::set<std::string>& live, const std::set<std::string>& liveArchives);

}  // namespace image
