#include "image/layer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <vector>

#include "image/devices.h"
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
  explicit Applier(Tree& tree) : tree_(tree) {}
  sys::Status entry(struct archive* a, struct archive_entry* e);

 private:
  sys::Status whiteout(std::vector<std::string> names);
  sys::Status hardLink(const Place& p, const char* target);
  sys::Status regular(struct archive* a, struct archive_entry* e, const Place& p, mode_t mode, const timespec& mtime);
  // Runs `make` at `p`; when something else is there, removes it and runs it once more.
  template <class Make>
  sys::Status replacing(const Place& p, const char* op, Make make);
  // Whether this layer made `path` or something below it.
  bool madeHere(const std::string& path) const;

  Tree& tree_;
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
  return replacing(p, "link", [&] { return ::linkat(to.dirFd(), to.name.c_str(), p.dirFd(), p.name.c_str(), 0); });
}

sys::Status Applier::regular(struct archive* a, struct archive_entry* e, const Place& p, mode_t mode,
                             const timespec& mtime) {
  sys::Fd fd;
  auto made = replacing(p, "open", [&] {
    // Made with its final mode, which the umask has already been applied to:
    // the descriptor of a file just made writes even when its mode does not
    // let anyone write.
    fd.reset(::openat(p.dirFd(), p.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    return fd ? 0 : -1;
  });
  if (!made) return made;
  const std::string host = tree_.host(p.path);
  const void* buf;
  size_t size;
  la_int64_t offset;
  la_int64_t end = 0;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return sys::Fail(archiveError(a));
    // Holes of a sparse file are skipped, not written.
    for (size_t done = 0; done < size;) {
      ssize_t n =
          ::pwrite(fd.get(), static_cast<const char*>(buf) + done, size - done, offset + static_cast<la_int64_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return sys::Fail(sys::PathError("write", host, errno));
      }
      done += static_cast<size_t>(n);
    }
    end = offset + static_cast<la_int64_t>(size);
  }
  // A sparse file may end in a hole.
  if (archive_entry_size_is_set(e) && end < archive_entry_size(e) && ::ftruncate(fd.get(), archive_entry_size(e)) != 0)
    return sys::Fail(sys::PathError("truncate", host, errno));
  const timespec times[2] = {{0, UTIME_OMIT}, mtime};
  if (::futimens(fd.get(), times) != 0) return sys::Fail(sys::PathError("utimes", host, errno));
  if (::close(fd.release()) != 0) return sys::Fail(sys::PathError("close", host, errno));
  return {};
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

la_ssize_t readStream(struct archive* a, void* stream, const void** out) {
  ssize_t n = static_cast<LayerStream*>(stream)->Next(out);
  if (n < 0) archive_set_error(a, EIO, "cannot read the layer");
  return n;
}

}  // namespace

sys::Status applyLayer(Tree& tree, int layout, const LayerBlob& blob, const BlobObserver& observe) {
  auto fd = openInLayout(layout, blob.path);
  if (!fd) return sys::Fail(fd.error());
  std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
  if (!a) return sys::Fail(sys::Error("libarchive: out of memory", ENOMEM));
  archive_read_support_format_tar(a.get());
  LayerStream stream(std::move(*fd), blob, observe);
  sys::Status applied;
  bool whole = false;
  if (archive_read_open2(a.get(), &stream, nullptr, readStream, nullptr, nullptr) != ARCHIVE_OK) {
    applied = sys::Fail(archiveError(a.get()));
  } else {
    Applier applier(tree);
    for (;;) {
      struct archive_entry* e;
      int r = archive_read_next_header(a.get(), &e);
      if (r == ARCHIVE_EOF) {
        whole = true;
        break;
      }
      if (r < ARCHIVE_WARN) {
        applied = sys::Fail(archiveError(a.get()));
        break;
      }
      applied = applier.entry(a.get(), e);
      if (!applied) break;
    }
  }
  // A blob that is not what its digest says explains any other failure; a
  // decompressor that failed explains what the tar reader then made of
  // its output.
  if (auto checked = stream.Finish(); !checked) return checked;
  if (auto failed = stream.Failure(); failed && !whole) applied = sys::Fail(*failed);
  if (!applied) return sys::Fail(sys::Errorf("layer %s: %w", sys::QuoteIfNeeded(blob.digest), applied.error()));
  return {};
}

}  // namespace image
