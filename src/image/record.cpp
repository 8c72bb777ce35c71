/*
 * Keeps, below a user's area, what a layer's stream was made of, so that it can be replayed from
 * raw pieces and the pool. SplitRecorder takes the bytes through stream and the reader's position
 * through consumed; content, contentRead and pooled, in that order, turn a file's bytes into a
 * piece that holds only length and hash. publish then renames the finished directory to the
 * layer's digest, where SplitReplay finds it. Listings of archives are kept in a directory beside
 * the layers. sweepArea drops records and listings that are not live, then the pool objects no
 * remaining record names.
 */
#include "image/record.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "image/image.h"
#include "sys/dirreader.h"
#include "sys/format.h"
#include "sys/fs.h"
#include "sys/text.h"

namespace image {
namespace {

constexpr std::string_view layersDir = "layers";
constexpr std::string_view archivesDir = "archives";
// Has to stay the directory name that pool.cpp uses, since sweepArea removes there what Pool made.
constexpr std::string_view filesDir = "files";
// Neither prefix can begin a name of 64 hex digits, so a directory still being written or removed
// is not taken for a record.
constexpr std::string_view newPrefix = ".new~";
constexpr std::string_view gonePrefix = ".gone~";
constexpr mode_t recordDirMode = 0755;
constexpr mode_t recordFileMode = 0644;
// The longest raw piece written, and also the most that SplitReplay::read returns from a raw piece
// at once.
constexpr std::size_t rawPieceMax = 1 << 20;
constexpr std::size_t outBuffer = 1 << 20;
// A split holds the headers of a layer's entries: far less than this.
constexpr std::size_t maxSplit = std::size_t{1} << 32;

// Least significant byte first: 272 in four bytes is 10 01 00 00 in hex, which getLE, starting
// from the last byte, folds back into 0x110.
void putLE(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint64_t getLE(const char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::string toHex(const unsigned char* raw, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) sys::AppendHex(out, raw[i], 2);
  return out;
}

// Upper-case digits give -1 too, so isHex64 refuses them: a name has one spelling only.
int hexDigit(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; }

bool isHex64(std::string_view s) {
  return s.size() == 64 && std::ranges::all_of(s, [](char c) { return hexDigit(c) >= 0; });
}

// Made of process id, time and a counter: the counter keeps two names of one process and second
// apart. Begin tries again when the name is taken all the same.
std::string randomName(std::string_view prefix) {
  static unsigned counter = 0;
  return sys::Format("%s%d~%d~%d", std::string(prefix), static_cast<int>(::getpid()), static_cast<int>(::time(nullptr)),
                     static_cast<int>(counter++));
}

sys::Status writeAll(int fd, std::string_view data, const std::string& shown) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys::Fail(sys::PathError("write", shown, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

sys::Status writeFileAt(int dir, const std::string& name, std::string_view data, const std::string& shown) {
  sys::Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, recordFileMode));
  if (!fd) return sys::Fail(sys::PathError("open", shown, errno));
  if (auto written = writeAll(fd.get(), data, shown); !written) return written;
  // Closed by hand rather than by the Fd, since some file systems report a failed write only at
  // close.
  if (::close(fd.release()) != 0) return sys::Fail(sys::PathError("close", shown, errno));
  return {};
}

// The whole of a record's file, never through a link.
sys::Result<std::string> readAt(int dir, const std::string& name, std::size_t limit) {
  // O_NONBLOCK keeps the open from hanging on a FIFO before the check below can refuse anything
  // but a regular file.
  sys::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return sys::Fail(sys::PathError("open", name, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return sys::Fail(sys::Errorf("%s is not a record of this user's", name));
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys::Fail(sys::PathError("read", name, errno));
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > limit) return sys::Fail(sys::Errorf("%s is too large", name));
  }
}

sys::Fd openDirAt(int dir, const std::string& name) {
  return sys::Fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Text that does not parse gives a discarded value, not an exception, and so an empty list. An
// entry of the wrong shape is left out and the others are kept.
std::vector<BlobName> parseBlobs(const std::string& info) {
  std::vector<BlobName> blobs;
  nlohmann::json doc = nlohmann::json::parse(info, nullptr, false);
  if (!doc.is_object() || !doc.contains("blobs") || !doc["blobs"].is_array()) return blobs;
  for (const auto& b : doc["blobs"]) {
    if (!b.is_object() || !b.contains("digest") || !b["digest"].is_string() || !b.contains("size") ||
        !b["size"].is_number_integer())
      continue;
    std::string digest = b["digest"].get<std::string>();
    if (isSha256Digest(digest)) blobs.push_back({digest, b["size"].get<std::int64_t>()});
  }
  return blobs;
}

std::string infoText(std::int64_t size, const std::vector<BlobName>& blobs) {
  nlohmann::ordered_json doc = {{"size", size}, {"blobs", nlohmann::ordered_json::array()}};
  for (const BlobName& b : blobs) doc["blobs"].push_back({{"digest", b.digest}, {"size", b.size}});
  return doc.dump() + "\n";
}

}  // namespace

// Starts a record under a temporary name with an empty split file. The record stays invisible to
// SplitReplay::Open and keptLayers until publish renames it.
sys::Result<SplitRecorder> SplitRecorder::Begin(int area) {
  const std::string top(layersDir);
  if (::mkdirat(area, top.c_str(), recordDirMode) != 0 && errno != EEXIST)
    return sys::Fail(sys::PathError("mkdir", top, errno));
  for (;;) {
    std::string dir = top + "/" + randomName(newPrefix);
    if (::mkdirat(area, dir.c_str(), recordDirMode) != 0) {
      if (errno == EEXIST) continue;
      return sys::Fail(sys::PathError("mkdir", dir, errno));
    }
    const std::string split = dir + "/split";
    sys::Fd fd(::openat(area, split.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, recordFileMode));
    if (!fd) return sys::Fail(sys::PathError("open", split, errno));
    return SplitRecorder(area, std::move(dir), std::move(fd));
  }
}

// Also clears up after a publish that returned true because the layer had been kept already:
// published_ stays false then, and this directory is superfluous.
SplitRecorder::~SplitRecorder() {
  if (!published_ && !dir_.empty()) (void)sys::RemoveAllAt(area_, dir_, dir_);
}

// Only the pointer is kept, not a copy, so the block must stay readable until the next call. That
// call first saves what was not taken from it.
void SplitRecorder::stream(const void* data, std::size_t size) {
  if (spoiled_) return;
  release();
  current_ = static_cast<const char*>(data);
  currentSize_ = size;
  currentHead_ = 0;
}

// Moves the untaken rest of the current block behind the older bytes in pending_, which keeps the
// stream in order.
void SplitRecorder::release() {
  if (current_) pending_.append(current_ + currentHead_, currentSize_ - currentHead_);
  current_ = nullptr;
  currentSize_ = currentHead_ = 0;
}

// Takes the next n bytes, the older ones in pending_ before the current block, and writes them as
// raw or drops them. n must not exceed what is at hand; classify bounds it so.
void SplitRecorder::take(std::size_t n, bool keep) {
  while (n > 0) {
    std::string_view from;
    if (head_ < pending_.size()) {
      from = std::string_view(pending_).substr(head_, std::min(n, pending_.size() - head_));
      head_ += from.size();
    } else {
      from = std::string_view(current_ + currentHead_, std::min(n, currentSize_ - currentHead_));
      currentHead_ += from.size();
    }
    if (keep) raw(from);
    n -= from.size();
  }
}

// Appends to the open raw piece or starts one: 'R', four bytes of length, then the bytes. The
// length is rewritten after each append, so out_ is well formed at every return. A run of 1.5 MiB
// becomes a piece of 1048576 bytes and one of 524288.
void SplitRecorder::raw(std::string_view bytes) {
  while (!bytes.empty()) {
    if (rawAt_ == std::string::npos) {
      rawAt_ = out_.size();
      out_.push_back('R');
      putLE(out_, 0, 4);
    }
    const std::size_t have = out_.size() - rawAt_ - 5;
    const std::size_t n = std::min(bytes.size(), rawPieceMax - have);
    out_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    const std::size_t now = have + n;
    for (int i = 0; i < 4; ++i) out_[rawAt_ + 1 + static_cast<size_t>(i)] = static_cast<char>((now >> (8 * i)) & 0xff);
    if (now == rawPieceMax) rawAt_ = std::string::npos;
  }
}

sys::Status SplitRecorder::flush() {
  if (out_.size() < outBuffer) return {};
  // The open raw piece may still grow: everything before it goes.
  const std::size_t keep = rawAt_ == std::string::npos ? out_.size() : rawAt_;
  // Bytes before an open raw piece are final, except hash slots, which pooled can still fill in
  // the file. The open piece stays in memory because its length is rewritten there.
  if (auto written = writeAll(split_.get(), std::string_view(out_).substr(0, keep), dir_ + "/split"); !written)
    return written;
  // Slots are offsets in the whole file, so written_ has to grow by just what leaves out_.
  written_ += static_cast<std::int64_t>(keep);
  out_.erase(0, keep);
  if (rawAt_ != std::string::npos) rawAt_ = 0;
  return {};
}

// Sorts the bytes from pendingAt_ on into raw and content. With a content at 512 to 1512 and a
// reader at 2048, it keeps 512 bytes, drops 1000 and stops at 1512. Once contentRead has put the
// content's piece, the 536 bytes after it become raw.
sys::Status SplitRecorder::classify() {
  const auto have = static_cast<std::int64_t>(available());
  // Bytes the reader has not passed yet are left alone, since a call of content may still claim
  // them.
  const std::int64_t end = std::min<std::int64_t>(consumed_, pendingAt_ + have);
  std::int64_t at = pendingAt_;
  while (at < end) {
    std::int64_t to = end;
    bool keep = true;
    if (region_) {
      auto [start, stop] = *region_;
      if (at < start) {
        to = std::min(to, start);
      } else if (at < stop) {
        to = std::min(to, stop);
        keep = false;
      } else {
        break;  // the content's piece goes first, once it is known
      }
    }
    take(static_cast<size_t>(to - at), keep);
    at = to;
  }
  pendingAt_ = at;
  // What is taken goes at once when nothing is left, else now and then.
  if (head_ == pending_.size()) {
    pending_.clear();
    head_ = 0;
  } else if (head_ > (std::size_t{1} << 20)) {
    pending_.erase(0, head_);
    head_ = 0;
  }
  return flush();
}

sys::Status SplitRecorder::consumed(std::int64_t pos) {
  if (spoiled_) return {};
  // The position never goes back, so a smaller or repeated one changes nothing.
  consumed_ = std::max(consumed_, pos);
  return classify();
}

// Announces that a file's content begins at pos. It must come before the reader is reported beyond
// pos, with the stream delivered up to there and no other content open. Otherwise the record is
// spoiled, which is no error: the later calls do nothing and publish returns false.
void SplitRecorder::content(std::int64_t pos, std::int64_t size) {
  if (spoiled_) return;
  // Everything before it is stream, taken as such now.
  if (region_ || consumed_ > pos || !consumed(pos) || pendingAt_ != pos) {
    spoiled_ = true;
    return;
  }
  region_ = {pos, pos + size};
}

// Ends the open content once all its bytes have gone by, and returns the number under which pooled
// later supplies the hash.
std::size_t SplitRecorder::contentRead() {
  const std::size_t slot = slots_.size();
  if (spoiled_ || !region_ || pendingAt_ != region_->second) {
    spoiled_ = true;
    // A number is used up even here, so the caller has one to pass on; the -1 marks a slot that
    // cannot be filled.
    slots_.push_back(-1);
    return slot;
  }
  out_.push_back('F');
  putLE(out_, static_cast<std::uint64_t>(region_->second - region_->first), 8);
  // The slot is where the hash will stand: for a piece at offset 0, 'F' is at 0, the length at 1
  // to 8 and the slot at 9, 41 bytes in all.
  slots_.push_back(written_ + static_cast<std::int64_t>(out_.size()));
  out_.append(32, '\0');
  ++unknown_;
  // Closes the raw piece before the content, so the next raw bytes start a new one behind it.
  // classify can then go on past the content.
  rawAt_ = std::string::npos;
  region_.reset();
  (void)classify();
  return slot;
}

// Fills a slot with its content's hash; slots may be filled in any order. An unknown slot, one
// filled before or a malformed hash spoils the record.
sys::Status SplitRecorder::pooled(std::size_t slot, const std::string& hash) {
  if (spoiled_ || slot >= slots_.size() || slots_[slot] < 0 || !isHex64(hash)) {
    spoiled_ = true;
    return {};
  }
  char raw[32];
  for (size_t i = 0; i < 64; i += 2) raw[i / 2] = static_cast<char>(hexDigit(hash[i]) * 16 + hexDigit(hash[i + 1]));
  const std::int64_t at = slots_[slot];
  slots_[slot] = -1;
  --unknown_;
  objects_.insert(hash);
  // A slot lies wholly in out_ or wholly in the file, as flush cuts only at the end of out_ or at
  // an open raw piece.
  if (at >= written_) {
    out_.replace(static_cast<size_t>(at - written_), 32, raw, 32);
    return {};
  }
  // pwrite leaves the file's own offset alone, so the next flush still appends.
  if (::pwrite(split_.get(), raw, 32, at) != 32) spoiled_ = true;
  return {};
}

// Completes the record and gives it its final name. False means that the stream was not followed
// whole and nothing is kept. True also covers a record of the same layer that was there first.
sys::Result<bool> SplitRecorder::publish(const std::string& digest, std::int64_t size, const BlobName& blob) {
  if (spoiled_ || region_ || !isSha256Digest(digest)) return false;
  if (auto taken = consumed(size); !taken) return sys::Fail(taken.error());
  // Every hash must be in, and the bytes taken must end exactly at size with none left over; else
  // a replay would differ from the layer.
  if (spoiled_ || unknown_ != 0 || pendingAt_ != size || available() != 0) return false;
  const std::string split = dir_ + "/split";
  if (auto written = writeAll(split_.get(), out_, split); !written) return sys::Fail(written.error());
  out_.clear();
  if (::close(split_.release()) != 0) return sys::Fail(sys::PathError("close", split, errno));
  std::string objects;
  objects.reserve(objects_.size() * 65);
  // One hash a line, each once however many files share it, because objects_ is a set. sweepArea
  // reads this list to know what to hold.
  for (const std::string& h : objects_) objects.append(h).push_back('\n');
  sys::Fd dir = openDirAt(area_, dir_);
  if (!dir) return sys::Fail(sys::PathError("open", dir_, errno));
  if (auto written = writeFileAt(dir.get(), "objects", objects, dir_ + "/objects"); !written)
    return sys::Fail(written.error());
  std::vector<BlobName> blobs;
  if (!blob.digest.empty()) blobs.push_back(blob);
  if (auto written = writeFileAt(dir.get(), "info", infoText(size, blobs), dir_ + "/info"); !written)
    return sys::Fail(written.error());
  const std::string name = std::string(layersDir) + "/" + std::string(digestHex(digest));
  if (::renameat2(area_, dir_.c_str(), area_, name.c_str(), RENAME_NOREPLACE) == 0) {
    published_ = true;
    return true;
  }
  // Another import kept the same layer first: ours goes.
  if (errno == EEXIST || errno == ENOTEMPTY) return true;
  return sys::Fail(sys::Error(sys::Format("rename %s %s: %s", dir_, name, sys::Reason(errno)), errno));
}

// Loads the split into memory and indexes its pieces. An empty optional means that there is no
// record to replay, which is not an error.
sys::Result<std::optional<SplitReplay>> SplitReplay::Open(int area, const std::string& digest, Pool& pool) {
  if (!isSha256Digest(digest)) return std::optional<SplitReplay>();
  const std::string name = std::string(layersDir) + "/" + std::string(digestHex(digest));
  sys::Fd dir = openDirAt(area, name);
  if (!dir) {
    if (errno == ENOENT) return std::optional<SplitReplay>();
    return sys::Fail(sys::PathError("open", name, errno));
  }
  // A record without its info was never published whole.
  struct stat st;
  if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() ||
      ::fstatat(dir.get(), "info", &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::optional<SplitReplay>();
  auto text = readAt(dir.get(), "split", maxSplit);
  if (!text) return sys::Fail(text.error());
  std::vector<Piece> pieces;
  std::int64_t at = 0;
  for (std::size_t i = 0; i < text->size();) {
    const char kind = (*text)[i];
    if (kind == 'R' && i + 5 <= text->size()) {
      const auto n = static_cast<std::int64_t>(getLE(text->data() + i + 1, 4));
      if (i + 5 + static_cast<size_t>(n) > text->size()) break;
      // at is the place in the layer's stream, i + 5 the place in the text. Offsets rather than
      // pointers, so that the text can be moved into the replay below.
      pieces.push_back({at, n, i + 5, ""});
      at += n;
      i += 5 + static_cast<size_t>(n);
    } else if (kind == 'F' && i + 41 <= text->size()) {
      const auto n = static_cast<std::int64_t>(getLE(text->data() + i + 1, 8));
      pieces.push_back({at, n, 0, toHex(reinterpret_cast<const unsigned char*>(text->data() + i + 9), 32)});
      at += n;
      i += 41;
    } else {
      return sys::Fail(sys::Errorf("%s/split is damaged", name));
    }
  }
  SplitReplay replay(std::move(*text), std::move(pieces), pool);
  replay.size_ = at;
  for (std::size_t i = 0; i < replay.pieces_.size(); ++i)
    if (!replay.pieces_[i].hash.empty()) replay.contents_.emplace(replay.pieces_[i].at, i);
  return std::optional<SplitReplay>(std::move(replay));
}

// Gives the next run of bytes: its length, 0 at the end, or -1 with the reason in failure_. Bytes
// of a content lie in buffer_, which the next such read overwrites.
std::int64_t SplitReplay::read(const void** out) {
  // A loop, since pieces of length 0 (empty files) may follow, and returning 0 for one would look
  // like the end.
  while (piece_ < pieces_.size() && within_ == pieces_[piece_].length) {
    ++piece_;
    within_ = 0;
  }
  if (piece_ == pieces_.size()) return 0;
  const Piece& p = pieces_[piece_];
  if (p.hash.empty()) {
    const std::int64_t n = std::min<std::int64_t>(p.length - within_, rawPieceMax);
    *out = text_.data() + p.raw + static_cast<size_t>(within_);
    within_ += n;
    return n;
  }
  // The reader wants the content itself: the pool has it.
  if (objectPiece_ != piece_) {
    // Opened once for each piece, and only when its bytes are asked for: a reader that skips the
    // content needs no pool file.
    auto fd = pool_->openContent(p.hash);
    if (!fd || !*fd) {
      failure_ = fd ? sys::Errorf("the pool has no file of content %s", p.hash) : fd.error();
      return -1;
    }
    object_ = std::move(*fd);
    objectPiece_ = piece_;
  }
  buffer_.resize(1 << 17);
  const std::int64_t want = std::min<std::int64_t>(p.length - within_, static_cast<std::int64_t>(buffer_.size()));
  ssize_t n;
  // Read at within_, so it also works after a skip that ended inside the piece.
  do n = ::pread(object_.get(), buffer_.data(), static_cast<size_t>(want), within_);
  while (n < 0 && errno == EINTR);
  if (n <= 0) {
    failure_ = sys::Errorf("the pool's file of content %s is shorter than its layer says", p.hash);
    return -1;
  }
  within_ += n;
  *out = buffer_.data();
  return n;
}

// Moves on without touching the pool. With pieces of 512 and 1000 bytes, skip(600) from the start
// passes the first and stops 88 bytes into the second. Less than request comes back only at the
// end of the stream.
std::int64_t SplitReplay::skip(std::int64_t request) {
  std::int64_t done = 0;
  while (done < request && piece_ < pieces_.size()) {
    const std::int64_t n = std::min(request - done, pieces_[piece_].length - within_);
    within_ += n;
    done += n;
    if (within_ == pieces_[piece_].length) {
      ++piece_;
      within_ = 0;
    }
  }
  return done;
}

// The hash of the content that starts exactly at pos with exactly this size, else null. The
// pointer leads into pieces_ and is good only as long as those are.
const std::string* SplitReplay::contentAt(std::int64_t pos, std::int64_t size) const {
  auto it = contents_.find(pos);
  if (it == contents_.end() || pieces_[it->second].length != size) return nullptr;
  return &pieces_[it->second].hash;
}

// Lists the records by the hex digits of their layer, each with the blobs its info names. A record
// whose info cannot be read is left out; a missing directory gives an empty list.
KeptLayers keptLayers(int area) {
  KeptLayers kept;
  sys::Fd dir = openDirAt(area, std::string(layersDir));
  if (!dir) return kept;
  sys::DirReader reader(dir.get());
  sys::DirEntryRef e;
  std::vector<std::string> names;
  while (reader.Next(&e))
    if (e.type == DT_DIR && isHex64(e.name)) names.emplace_back(e.name);
  for (const std::string& name : names) {
    sys::Fd record = openDirAt(dir.get(), name);
    if (!record) continue;
    auto info = readAt(record.get(), "info", 1 << 20);
    if (info) kept.emplace(name, parseBlobs(*info));
  }
  return kept;
}

// Adds a further blob to the info of a layer's record. It is a best effort: a missing record, an
// unreadable info or a blob already listed leaves all as it was.
void noteBlob(int area, const std::string& digest, const BlobName& blob) {
  if (!isSha256Digest(digest) || !isSha256Digest(blob.digest)) return;
  sys::Fd dir = openDirAt(area, std::string(layersDir) + "/" + std::string(digestHex(digest)));
  if (!dir) return;
  auto info = readAt(dir.get(), "info", 1 << 20);
  if (!info) return;
  nlohmann::json doc = nlohmann::json::parse(*info, nullptr, false);
  if (!doc.is_object() || !doc.contains("size") || !doc["size"].is_number_integer()) return;
  std::vector<BlobName> blobs = parseBlobs(*info);
  if (std::ranges::any_of(blobs, [&](const BlobName& b) { return b.digest == blob.digest; })) return;
  blobs.push_back(blob);
  // Written beside the old info and renamed over it, so a reader finds the old text or the new
  // one, never half of either.
  const std::string temp = randomName(".info~");
  if (writeFileAt(dir.get(), temp, infoText(doc["size"].get<std::int64_t>(), blobs), temp))
    if (::renameat(dir.get(), temp.c_str(), dir.get(), "info") != 0) (void)::unlinkat(dir.get(), temp.c_str(), 0);
}

namespace {

// What listTree said of an archive's tree is kept under its key.
bool validArchiveKey(std::string_view key) { return key.size() == 69 && isHex64(key.substr(0, 64)) && key[64] == '.'; }

}  // namespace

// The digest may come with or without its prefix, both giving one key. validArchiveKey wants 69
// characters: 64 digits, a dot and four of umask, as in "HEX.0022".
std::string archiveKey(std::string_view digest, std::string_view umask) {
  if (digest.starts_with("sha256:")) digest.remove_prefix(7);
  return std::string(digest) + "." + std::string(umask);
}

// Stores a listing under its key through a temporary name. Without an area or with a malformed key
// it does nothing and still succeeds.
sys::Status keepArchiveTree(int area, std::string_view digest, std::string_view umask, const std::string& listing) {
  const std::string key = archiveKey(digest, umask);
  if (area < 0 || !validArchiveKey(key)) return {};
  const std::string top(archivesDir);
  if (::mkdirat(area, top.c_str(), recordDirMode) != 0 && errno != EEXIST)
    return sys::Fail(sys::PathError("mkdir", top, errno));
  sys::Fd dir = openDirAt(area, top);
  if (!dir) return sys::Fail(sys::PathError("open", top, errno));
  const std::string temp = randomName(newPrefix);
  if (auto written = writeFileAt(dir.get(), temp, listing, top + "/" + temp); !written) {
    (void)::unlinkat(dir.get(), temp.c_str(), 0);
    return written;
  }
  // One kept first stays.
  if (::renameat2(dir.get(), temp.c_str(), dir.get(), key.c_str(), RENAME_NOREPLACE) != 0)
    (void)::unlinkat(dir.get(), temp.c_str(), 0);
  return {};
}

// An empty optional means that nothing was kept; only a listing that is there but cannot be read
// is an error.
sys::Result<std::optional<std::string>> keptArchiveTree(int area, std::string_view digest, std::string_view umask) {
  const std::string key = archiveKey(digest, umask);
  if (area < 0 || !validArchiveKey(key)) return std::optional<std::string>();
  sys::Fd dir = openDirAt(area, std::string(archivesDir));
  if (!dir) return std::optional<std::string>();
  auto listing = readAt(dir.get(), key, maxSplit);
  if (!listing) {
    if (listing.error().Is(ENOENT)) return std::optional<std::string>();
    return sys::Fail(listing.error());
  }
  return std::optional<std::string>(std::move(*listing));
}

namespace {

void sweepArchives(int area, const std::set<std::string>& live) {
  sys::Fd dir = openDirAt(area, std::string(archivesDir));
  if (!dir) return;
  // Names are gathered before the first is unlinked, so the directory does not change while it is
  // being read.
  std::vector<std::string> doomed;
  sys::DirReader reader(dir.get());
  sys::DirEntryRef e;
  while (reader.Next(&e))
    if (!live.contains(std::string(e.name))) doomed.emplace_back(e.name);
  for (const std::string& name : doomed) (void)::unlinkat(dir.get(), name.c_str(), 0);
}

}  // namespace

// The order matters: the records go first, and only what the remaining ones list decides which
// pool objects stay. live holds bare hex digits, liveArchives whole keys as archiveKey makes them.
sys::Status sweepArea(int area, const std::set<std::string>& live, const std::set<std::string>& liveArchives) {
  sweepArchives(area, liveArchives);
  std::set<std::string> held;  // content hashes the remaining records hold
  if (sys::Fd dir = openDirAt(area, std::string(layersDir))) {
    std::vector<std::pair<std::string, unsigned char>> entries;
    sys::DirReader reader(dir.get());
    sys::DirEntryRef e;
    while (reader.Next(&e)) entries.emplace_back(std::string(e.name), e.type);
    for (const auto& [name, type] : entries) {
      const bool record = type == DT_DIR && isHex64(name);
      if (record && live.contains(name)) {
        // A record whose files cannot be read is no use to anyone: it goes.
        sys::Fd r = openDirAt(dir.get(), name);
        auto objects = r ? readAt(r.get(), "objects", maxSplit) : sys::Result<std::string>(sys::Fail("gone"));
        struct stat st;
        if (objects && ::fstatat(r.get(), "info", &st, AT_SYMLINK_NOFOLLOW) == 0) {
          // Split also yields the empty text after the last newline, which isHex64 drops.
          for (std::string_view line : sys::Split(*objects, '\n'))
            if (isHex64(line)) held.emplace(line);
          continue;
        }
      }
      std::string doomed = name;
      if (record) {
        // Out of the way first, in one rename: a record is whole or gone.
        doomed = randomName(gonePrefix);
        // From here on the name is no longer a record's; if the removal below is cut short, a
        // later sweep finds the prefix and finishes it.
        if (::renameat(dir.get(), name.c_str(), dir.get(), doomed.c_str()) != 0) continue;
      } else if (!name.starts_with(newPrefix) && !name.starts_with(gonePrefix)) {
        continue;
      }
      (void)sys::RemoveAllAt(dir.get(), doomed, std::string(layersDir) + "/" + doomed);
    }
  }
  sys::Fd files = openDirAt(area, std::string(filesDir));
  if (!files) return {};
  std::vector<std::string> buckets;
  {
    sys::DirReader reader(files.get());
    sys::DirEntryRef e;
    while (reader.Next(&e))
      if (e.type == DT_DIR && e.name.size() == 2) buckets.emplace_back(e.name);
  }
  for (const std::string& b : buckets) {
    sys::Fd bucket = openDirAt(files.get(), b);
    if (!bucket) continue;
    std::vector<std::string> doomed;
    sys::DirReader reader(bucket.get());
    sys::DirEntryRef e;
    while (reader.Next(&e)) {
      const std::string_view name = e.name;
      // Only the hash in front counts, so objects of one content with different modes or times
      // stay together. Any other name in the bucket goes.
      if (name.size() > 64 && isHex64(name.substr(0, 64)) && held.contains(std::string(name.substr(0, 64)))) continue;
      doomed.emplace_back(name);
    }
    for (const std::string& name : doomed) (void)::unlinkat(bucket.get(), name.c_str(), 0);
  }
  return {};
}

}  // namespace image
