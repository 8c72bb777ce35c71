#include "image/layer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "image/devices.h"
#include "image/pooler.h"
#include "image/stream.h"
#include "sys/format.h"
#include "sys/names.h"
#include "sys/quote.h"

namespace image {
namespace {

// The modes tar gives the entries of a plain archive (--no-same-permissions):
// the permission bits under the caller's umask, no set-user-ID, set-group-ID
// or sticky bit. Inside the sandbox the image is read-only anyway; in the
// store, other users must find neither such programs nor entries they may
// write.
mode_t entryMode(mode_t perm) {
  static const mode_t mask = [] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  return perm & 0777 & ~mask;
}

// An entry's name as components inside the root: a leading "/" and "."
// elements dropped, ".." taken against the element before it; nullopt when
// a ".." would climb out of the root.
std::optional<sys::PathNames> entryNames(std::string_view raw) { return sys::CleanNames(raw, sys::DotDot::Refuse); }

// The sandbox mounts its own /dev over the image's, so nothing below it is
// ever seen; device nodes would only fail an unprivileged import.
bool belowDev(const std::vector<std::string>& names) { return names.size() > 1 && names[0] == "dev"; }

// The entry's name as the archive holds it: pax names are UTF-8, older
// headers raw bytes, and both are wanted byte for byte.
const char* rawName(const char* utf8, const char* raw) { return utf8 ? utf8 : raw; }

// libarchive's messages may name the entry, which is the image maker's text.
sys::Error archiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return sys::Error(text ? sys::EscapeUnprintable(text) : "cannot read the layer");
}

class Applier {
 public:
  Applier(Tree& tree, const Keeping& keep, SplitReplay* replay)
      : tree_(tree), pool_(keep.pool), recorder_(keep.recorder), replay_(replay) {
    if (pool_ && !replay_) pooler_.emplace(*pool_);
  }
  sys::Status entry(struct archive* a, struct archive_entry* e);
  // Pools the files still waiting for their hashes.
  sys::Status finish();

 private:
  sys::Status whiteout(std::vector<std::string> names);
  sys::Status hardLink(const Place& p, const char* target);
  sys::Status regular(struct archive* a, struct archive_entry* e, const Place& p, mode_t mode, const timespec& mtime);
  // The pooled file `key` of a kept layer at `p`: linked, or copied from
  // the pool where links fail.
  sys::Status fromPool(const Place& p, const FileKey& key, std::int64_t size);
  sys::Status copyFromPool(const Place& p, const FileKey& key, std::int64_t size);
  // A copy of the regular file at `from` (which is `st`) at `p`.
  sys::Status copyOf(const Place& from, const Place& p, const struct stat& st);
  // Runs `make` at `p`; when something else is there, removes it and runs it once more.
  template <class Make>
  sys::Status replacing(const Place& p, const char* op, Make make);
  // Whether this layer made `path` or something below it.
  bool madeHere(const std::string& path) const;

  Tree& tree_;
  Pool* pool_;
  SplitRecorder* recorder_;
  SplitReplay* replay_;
  std::optional<Pooler> pooler_;  // a fresh layer's new files go to the pool through it
  std::set<std::string> made_;
  std::set<std::string> skipped_;  // entries not made, so that links to them are left out too
};

sys::Status Applier::entry(struct archive* a, struct archive_entry* e) {
  const char* raw = rawName(archive_entry_pathname_utf8(e), archive_entry_pathname(e));
  if (raw == nullptr) return sys::Fail("an entry without a name");
  auto names = entryNames(raw);
  if (!names) return sys::Fail(sys::Errorf("entry %q climbs out of the root filesystem", raw));
  const mode_t type = archive_entry_filetype(e);
  const mode_t mode = entryMode(archive_entry_perm(e));
  timespec mtime{0, UTIME_OMIT};
  if (archive_entry_mtime_is_set(e)) mtime = {archive_entry_mtime(e), archive_entry_mtime_nsec(e)};

  if (names->empty()) {
    if (type == AE_IFDIR) tree_.setDirLater("", mode, mtime);
    return {};
  }
  if (belowDev(*names)) return {};
  if (names->back().starts_with(".wh.")) return whiteout(std::move(*names));

  const char* link = rawName(archive_entry_hardlink_utf8(e), archive_entry_hardlink(e));
  // libarchive's file types are the system's; sockets are skipped too,
  // as nothing of the image can listen on them.
  if (link == nullptr && (!keptKind(type) || type == AE_IFSOCK)) {
    skipped_.insert(sys::JoinNames(*names));
    return {};
  }
  auto p = tree_.place(*names);
  if (!p) return sys::Fail(p.error());
  sys::Status made;
  if (link != nullptr) {
    made = hardLink(*p, link);
  } else if (type == AE_IFDIR) {
    made = replacing(*p, "mkdir", [&] {
      if (::mkdirat(p->dirFd(), p->name.c_str(), 0700) == 0) return 0;
      struct stat st;
      // A directory that is there already stays, with what it holds.
      if (errno == EEXIST && ::fstatat(p->dirFd(), p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(st.st_mode))
        return 0;
      return -1;
    });
    if (made) tree_.setDirLater(p->path, mode, mtime);
  } else if (type == AE_IFLNK) {
    const char* target = rawName(archive_entry_symlink_utf8(e), archive_entry_symlink(e));
    if (target == nullptr) return sys::Fail(sys::Errorf("symbolic link %q without a target", raw));
    made = replacing(*p, "symlink", [&] { return ::symlinkat(target, p->dirFd(), p->name.c_str()); });
  } else if (type == AE_IFIFO) {
    made = replacing(*p, "mkfifo", [&] { return ::mknodat(p->dirFd(), p->name.c_str(), S_IFIFO | 0600, 0); });
    if (made && ::fchmodat(p->dirFd(), p->name.c_str(), mode, 0) != 0)
      return sys::Fail(sys::PathError("chmod", tree_.host(p->path), errno));
  } else if (type == AE_IFREG) {
    made = regular(a, e, *p, mode, mtime);
  } else {
    return sys::Fail(sys::Errorf("entry %q is of a kind tar does not hold", raw));
  }
  if (!made) return made;
  if (type != AE_IFDIR && type != AE_IFREG && link == nullptr) {
    const timespec times[2] = {{0, UTIME_OMIT}, mtime};
    if (::utimensat(p->dirFd(), p->name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
      return sys::Fail(sys::PathError("utimes", tree_.host(p->path), errno));
  }
  made_.insert(p->path);
  return {};
}

template <class Make>
sys::Status Applier::replacing(const Place& p, const char* op, Make make) {
  if (make() == 0) return {};
  if (errno == EEXIST) {
    if (auto removed = tree_.remove(p); !removed) return removed;
    if (make() == 0) return {};
  }
  return sys::Fail(sys::PathError(op, tree_.host(p.path), errno));
}

bool Applier::madeHere(const std::string& path) const {
  if (made_.contains(path)) return true;
  auto below = made_.lower_bound(path + "/");
  return below != made_.end() && below->starts_with(path + "/");
}

sys::Status Applier::whiteout(std::vector<std::string> names) {
  std::string hidden = names.back().substr(4);
  names.pop_back();
  if (hidden == ".wh..opq") {
    auto dir = names.empty() ? sys::Result<Place>(tree_.rootPlace()) : tree_.find(names);
    if (!dir) return sys::Fail(dir.error());
    if (!*dir) return {};
    return tree_.clear(*dir, [this](const std::string& path) { return madeHere(path); });
  }
  // Other ".wh..wh." names are the bookkeeping of the tool that made the
  // layer; "." and ".." name nothing that could be removed.
  if (hidden.starts_with(".wh.") || hidden.empty() || hidden == "." || hidden == "..") return {};
  names.push_back(std::move(hidden));
  auto found = tree_.find(names);
  if (!found) return sys::Fail(found.error());
  if (!*found || madeHere(found->path)) return {};
  return tree_.remove(*found);
}

sys::Status Applier::hardLink(const Place& p, const char* target) {
  auto names = entryNames(target);
  if (!names || names->empty())
    return sys::Fail(sys::Errorf("hard link %q leads to %q, outside the root filesystem", p.path, target));
  if (belowDev(*names) || skipped_.contains(sys::JoinNames(*names))) return {};
  auto found = tree_.find(*names);
  if (!found) return sys::Fail(found.error());
  const Place& to = *found;
  struct stat st;
  if (!to || ::fstatat(to.dirFd(), to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return sys::Fail(sys::Errorf("hard link %q leads to %q, which the image does not hold", p.path, target));
  // A link to itself changes nothing; removing the entry first would lose it.
  if (to.path == p.path) return {};
  auto linked =
      replacing(p, "link", [&] { return ::linkat(to.dirFd(), to.name.c_str(), p.dirFd(), p.name.c_str(), 0); });
  // At its link limit (the pool's own name counts too): a copy of its own.
  if (linked || !linked.error().Is(EMLINK) || !S_ISREG(st.st_mode)) return linked;
  return copyOf(to, p, st);
}

// What the content written so far is handed to: a hash.
using Feed = std::function<void(const void*, size_t)>;

// Writes `size` bytes of what `next` gives to the new file `fd`, handing
// them to `feed` when it is set. `next` returns a block and its offset, or
// false at the end.
template <class Next>
sys::Status writeContent(int fd, const std::string& host, const Feed& feed, Next next) {
  const void* buf = nullptr;
  size_t size = 0;
  std::int64_t offset = 0;
  std::int64_t fedTo = 0;
  for (;;) {
    auto more = next(&buf, &size, &offset);
    if (!more) return sys::Fail(more.error());
    if (!*more) return {};
    // A hole of a sparse file is skipped, not written; its zeros are hashed.
    if (feed) {
      static const std::vector<char> zeros(1 << 16);
      for (; fedTo < offset; fedTo += static_cast<std::int64_t>(zeros.size()))
        feed(zeros.data(),
             static_cast<size_t>(std::min<std::int64_t>(offset - fedTo, static_cast<std::int64_t>(zeros.size()))));
      fedTo = offset;
      feed(buf, size);
      fedTo += static_cast<std::int64_t>(size);
    }
    for (size_t done = 0; done < size;) {
      ssize_t n =
          ::pwrite(fd, static_cast<const char*>(buf) + done, size - done, offset + static_cast<std::int64_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return sys::Fail(sys::PathError("write", host, errno));
      }
      done += static_cast<size_t>(n);
    }
  }
}

sys::Status Applier::copyOf(const Place& from, const Place& p, const struct stat& st) {
  sys::Fd in(::openat(from.dirFd(), from.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return sys::Fail(sys::PathError("open", tree_.host(from.path), errno));
  sys::Fd fd;
  auto made = replacing(p, "open", [&] {
    fd.reset(
        ::openat(p.dirFd(), p.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
    return fd ? 0 : -1;
  });
  if (!made) return made;
  const std::string host = tree_.host(p.path);
  std::vector<char> buf(1 << 17);
  std::int64_t copied = 0;
  auto written =
      writeContent(fd.get(), host, Feed(), [&](const void** out, size_t* n, std::int64_t* offset) -> sys::Result<bool> {
        ssize_t got;
        do got = ::read(in.get(), buf.data(), buf.size());
        while (got < 0 && errno == EINTR);
        if (got < 0) return sys::Fail(sys::PathError("read", tree_.host(from.path), errno));
        if (got == 0) return false;
        *out = buf.data();
        *n = static_cast<size_t>(got);
        *offset = copied;
        copied += got;
        return true;
      });
  if (!written) return written;
  const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  if (::futimens(fd.get(), times) != 0) return sys::Fail(sys::PathError("utimes", host, errno));
  if (::close(fd.release()) != 0) return sys::Fail(sys::PathError("close", host, errno));
  return {};
}

sys::Status Applier::regular(struct archive* a, struct archive_entry* e, const Place& p, mode_t mode,
                             const timespec& mtime) {
  const bool sparse = archive_entry_sparse_count(e) > 0;
  const std::int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : -1;
  // Where the entry's content begins in the stream: the reader has just
  // taken its header.
  const std::int64_t at = archive_filter_bytes(a, 0);
  if (replay_ && !sparse && size >= 0)
    if (const std::string* hash = replay_->contentAt(at, size)) return fromPool(p, FileKey{*hash, mode, mtime}, size);
  const bool pooling = pooler_ && pool_->linking() && poolable(mode) && !sparse && size >= 0;
  const bool declared = pooling && recorder_;
  if (declared) recorder_->content(at, size);

  sys::Fd fd;
  auto made = replacing(p, "open", [&] {
    // Made with its final mode, which the umask has already been applied to:
    // the descriptor of a file just made writes even when its mode does not
    // let anyone write. One to pool is read back by the pooler.
    fd.reset(::openat(p.dirFd(), p.name.c_str(),
                      (pooling ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    return fd ? 0 : -1;
  });
  if (!made) return made;
  const std::string host = tree_.host(p.path);
  std::int64_t end = 0;
  auto written =
      writeContent(fd.get(), host, Feed(), [&](const void** buf, size_t* n, std::int64_t* offset) -> sys::Result<bool> {
        la_int64_t off;
        int r = archive_read_data_block(a, buf, n, &off);
        if (r == ARCHIVE_EOF) return false;
        if (r < ARCHIVE_WARN) return sys::Fail(archiveError(a));
        *offset = off;
        end = off + static_cast<std::int64_t>(*n);
        return true;
      });
  if (!written) return written;
  // A sparse file may end in a hole.
  if (size >= 0 && end < size && ::ftruncate(fd.get(), size) != 0)
    return sys::Fail(sys::PathError("truncate", host, errno));
  const timespec times[2] = {{0, UTIME_OMIT}, mtime};
  if (::futimens(fd.get(), times) != 0) return sys::Fail(sys::PathError("utimes", host, errno));
  if (!pooling) {
    if (::close(fd.release()) != 0) return sys::Fail(sys::PathError("close", host, errno));
    return {};
  }
  // Pooled by the pooler's thread while the next entries are written.
  std::optional<std::size_t> slot;
  if (declared) {
    recorder_->consumed(archive_filter_bytes(a, 0));
    slot = recorder_->contentRead();
  }
  pooler_->add(std::move(fd), p.dir, p.name, FileKey{"", mode, mtime}, slot);
  return {};
}

sys::Status Applier::finish() {
  if (!pooler_) return {};
  auto done = pooler_->finish();
  if (!done) return sys::Fail(done.error());
  for (const Pooler::Done& d : *done) {
    if (!d.slot || !recorder_) continue;
    if (d.pooled)
      (void)recorder_->pooled(*d.slot, d.hash);
    else
      recorder_->spoil();
  }
  return {};
}

sys::Status Applier::fromPool(const Place& p, const FileKey& key, std::int64_t size) {
  if (poolable(key.mode) && pool_->linking()) {
    int why = 0;
    if (pool_->linkInto(key, p.dirFd(), p.name, &why)) return {};
    if (why == EEXIST) {
      if (auto removed = tree_.remove(p); !removed) return removed;
      if (pool_->linkInto(key, p.dirFd(), p.name, &why)) return {};
    }
    // Not there in this mode or time (another umask made it), at its link
    // limit, or links fail here: a copy.
    if (why != ENOENT && why != EMLINK && why != EPERM && why != EOPNOTSUPP && why != EXDEV && why != ENOSYS)
      return sys::Fail(sys::PathError("link", tree_.host(p.path), why));
  }
  return copyFromPool(p, key, size);
}

sys::Status Applier::copyFromPool(const Place& p, const FileKey& key, std::int64_t size) {
  auto source = pool_->openContent(key.hash);
  if (!source) return sys::Fail(source.error());
  if (!*source) return sys::Fail(sys::Errorf("the store's pool lacks the file of content %s", key.hash));
  sys::Fd fd;
  auto made = replacing(p, "open", [&] {
    fd.reset(::openat(p.dirFd(), p.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, key.mode));
    return fd ? 0 : -1;
  });
  if (!made) return made;
  const std::string host = tree_.host(p.path);
  Sha256 hash;
  std::vector<char> buf(1 << 17);
  std::int64_t copied = 0;
  auto written = writeContent(
      fd.get(), host, [&](const void* d, size_t n) { hash.Update(d, n); },
      [&](const void** out, size_t* n, std::int64_t* offset) -> sys::Result<bool> {
        ssize_t got;
        do got = ::read(source->get(), buf.data(), buf.size());
        while (got < 0 && errno == EINTR);
        if (got < 0) return sys::Fail(sys::PathError("read", "the pool's file of content " + key.hash, errno));
        if (got == 0) return false;
        *out = buf.data();
        *n = static_cast<size_t>(got);
        *offset = copied;
        copied += got;
        return true;
      });
  if (!written) return written;
  if (copied != size || hash.Hex() != key.hash)
    return sys::Fail(sys::Errorf("the store's pooled file of content %s has changed", key.hash));
  const timespec times[2] = {{0, UTIME_OMIT}, key.mtime};
  if (::futimens(fd.get(), times) != 0) return sys::Fail(sys::PathError("utimes", host, errno));
  if (poolable(key.mode) && pool_->linking())
    if (auto pooled = pool_->adopt(fd.get(), key, p.dirFd(), p.name); !pooled) return sys::Fail(pooled.error());
  if (::close(fd.release()) != 0) return sys::Fail(sys::PathError("close", host, errno));
  return {};
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// A layer's blob as the tar reader takes it: hashed as its stream goes by,
// and handed to the record being written.
struct FreshSource {
  LayerStream& stream;
  SplitRecorder* recorder;
  HashWork* hashes;
  int job;
  Sha256 hash;  // without a HashWork
  std::int64_t total = 0;

  ssize_t next(struct archive* a, const void** out) {
    // The stream's buffer is reused by the next piece: what the record has
    // not cut yet of the last one is kept first.
    if (recorder) {
      recorder->consumed(archive_filter_bytes(a, 0));
      recorder->release();
    }
    ssize_t n = stream.Next(out);
    if (n > 0) {
      // An uncompressed blob's stream is the blob, whose digest the stream
      // checks anyway.
      if (!stream.Compressed()) {
      } else if (hashes) {
        hashes->add(job, *out, static_cast<size_t>(n));
      } else {
        hash.Update(*out, static_cast<size_t>(n));
      }
      total += n;
      if (recorder) recorder->stream(*out, static_cast<size_t>(n));
    }
    return n;
  }
  std::string digest(const LayerBlob& blob) {
    if (!stream.Compressed()) return blob.digest;
    if (!hashes) return hash.Digest();
    hashes->end(job);
    return "sha256:" + hashes->wait(job);
  }
};

la_ssize_t readFresh(struct archive* a, void* source, const void** out) {
  ssize_t n = static_cast<FreshSource*>(source)->next(a, out);
  if (n < 0) archive_set_error(a, EIO, "cannot read the layer");
  return n;
}

la_ssize_t readReplay(struct archive* a, void* replay, const void** out) {
  auto n = static_cast<SplitReplay*>(replay)->read(out);
  if (n < 0) archive_set_error(a, EIO, "cannot read the kept layer");
  return static_cast<la_ssize_t>(n);
}

la_int64_t skipReplay(struct archive*, void* replay, la_int64_t request) {
  return static_cast<SplitReplay*>(replay)->skip(request);
}

// Reads every entry of the open archive `a` into `applier`; true in `whole`
// when the archive's end was reached.
sys::Status applyEntries(struct archive* a, Applier& applier, bool* whole) {
  *whole = false;
  for (;;) {
    struct archive_entry* e;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) {
      *whole = true;
      return {};
    }
    if (r < ARCHIVE_WARN) return sys::Fail(archiveError(a));
    if (auto applied = applier.entry(a, e); !applied) return applied;
  }
}

}  // namespace

sys::Result<LayerRead> applyLayer(Tree& tree, int layout, const LayerBlob& blob, const BlobObserver& observe,
                                  const Keeping& keep) {
  auto fd = openInLayout(layout, blob.path);
  if (!fd) return sys::Fail(fd.error());
  std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
  if (!a) return sys::Fail(sys::Error("libarchive: out of memory", ENOMEM));
  archive_read_support_format_tar(a.get());
  LayerStream stream(std::move(*fd), blob, observe);
  FreshSource source{stream, keep.recorder, keep.hashes, keep.hashes ? keep.hashes->begin() : -1, {}, 0};
  sys::Status applied;
  bool whole = false;
  if (archive_read_open2(a.get(), &source, nullptr, readFresh, nullptr, nullptr) != ARCHIVE_OK) {
    applied = sys::Fail(archiveError(a.get()));
  } else {
    Applier applier(tree, keep, nullptr);
    applied = applyEntries(a.get(), applier, &whole);
    if (applied) applied = applier.finish();
  }
  // What follows the archive's end belongs to the stream all the same: the
  // diff ID covers it.
  if (whole) {
    const void* rest;
    while (source.next(a.get(), &rest) > 0) {
    }
  }
  // Nothing of the stream's buffer is borrowed past it.
  if (keep.recorder) keep.recorder->release();
  // A blob that is not what its digest says explains any other failure; a
  // decompressor that failed explains what the tar reader then made of
  // its output.
  if (auto checked = stream.Finish(); !checked) return sys::Fail(checked.error());
  if (auto failed = stream.Failure(); failed && !whole) applied = sys::Fail(*failed);
  if (!applied) return sys::Fail(sys::Errorf("layer %s: %w", sys::QuoteIfNeeded(blob.digest), applied.error()));
  if (stream.Failure()) {
    // The stream's end was not read: no digest can be told.
    if (keep.recorder) keep.recorder->spoil();
    return LayerRead{};
  }
  return LayerRead{source.digest(blob), source.total};
}

sys::Status replayLayer(Tree& tree, SplitReplay& replay, Pool& pool) {
  std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
  if (!a) return sys::Fail(sys::Error("libarchive: out of memory", ENOMEM));
  archive_read_support_format_tar(a.get());
  sys::Status applied;
  bool whole = false;
  if (archive_read_open2(a.get(), &replay, nullptr, readReplay, skipReplay, nullptr) != ARCHIVE_OK) {
    applied = sys::Fail(archiveError(a.get()));
  } else {
    Applier applier(tree, Keeping{&pool, nullptr, nullptr}, &replay);
    applied = applyEntries(a.get(), applier, &whole);
    if (applied) applied = applier.finish();
  }
  if (auto failed = replay.failure()) applied = sys::Fail(*failed);
  return applied;
}

}  // namespace image
