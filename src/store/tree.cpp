/*
 * Finds, creates and deletes the places of layer entries in a root filesystem that is being
 * unpacked. A parent directory is resolved inside the root once and cached as an open descriptor,
 * and the last name is then used relative to it. Removing a directory or a link empties that
 * cache, because resolved parents may have led through it. Directory modes and times are only
 * recorded while entries are written, and finish applies them at the end.
 */
#include "store/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sys/fs.h"

namespace store {
namespace {

// As many resolved directories as a layer's entries usually move between.
constexpr size_t cachedDirs = 256;

// Strictly below: "a/b" is below "a", but neither "ab" nor "a" itself is.
bool isBelow(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

}  // namespace

// Joins the first `count` names: {"usr", "lib", "x"} with 2 gives "usr/lib". A count of 0 gives
// "", which stands for the root.
std::string joinNames(const std::vector<std::string>& names, size_t count) {
  std::string p;
  for (size_t i = 0; i < count; ++i) {
    if (i) p.push_back('/');
    p.append(names[i]);
  }
  return p;
}

sys::Result<Tree> Tree::Open(const std::string& rootfs) {
  auto root = sys::InRoot::Open(rootfs);
  if (!root) return sys::Fail(root.error());
  sys::Fd dir = root->OpenResolved({}, O_PATH | O_DIRECTORY);
  if (!dir) return sys::Fail(sys::PathError("open", root->Path(), errno));
  return Tree(std::move(*root), std::make_shared<const sys::Fd>(std::move(dir)));
}

// Resolves the parent of `names`, which must not be empty or the size below wraps around. The
// cache key is the parent as the entry spells it, the stored path the one it resolved to. An
// absent parent gives a Dir without a descriptor and is not cached, so a later call can still
// create it.
sys::Result<Tree::Dir> Tree::dir(const std::vector<std::string>& names, bool make) {
  std::string key = joinNames(names, names.size() - 1);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  sys::Result<sys::InRootPath> resolved =
      make ? sys::CreateInRoot(root_, key, sys::MakeAtEnd::Directory) : sys::LookupInRoot(root_, key);
  if (!resolved) {
    // Whatever stands in the way of a lookup, nothing is there to find.
    if (!make && resolved.error().Is(ENOTDIR)) return Dir{};
    return sys::Fail(resolved.error());
  }
  if (!resolved->existed && !make) return Dir{};
  sys::Fd fd = root_.OpenResolved(resolved->names, O_PATH | O_DIRECTORY);
  if (!fd) {
    if (!make && errno == ENOTDIR) return Dir{};
    return sys::Fail(sys::PathError("open", root_.HostPath(resolved->names), errno));
  }
  // Emptying the cache closes no directory still in use: each Dir or Place handed out shares
  // ownership of its descriptor.
  if (cache_.size() >= cachedDirs) cache_.clear();
  Dir d{std::make_shared<const sys::Fd>(std::move(fd)), joinNames(resolved->names, resolved->names.size())};
  cache_.emplace(std::move(key), d);
  return d;
}

// Only the parent is resolved. The last name is neither followed nor checked, so a Place may name
// a link or nothing at all; a Place without a descriptor means that the parent is missing.
sys::Result<Place> Tree::lookup(const std::vector<std::string>& names, bool make) {
  auto d = dir(names, make);
  if (!d) return sys::Fail(d.error());
  if (!d->fd) return Place{};
  std::string path = d->path.empty() ? names.back() : d->path + "/" + names.back();
  return Place{d->fd, std::move(path), names.back()};
}

sys::Result<Place> Tree::place(const std::vector<std::string>& names) { return lookup(names, true); }

sys::Result<Place> Tree::find(const std::vector<std::string>& names) { return lookup(names, false); }

sys::Status Tree::removeAt(int dirFd, const std::string& name, const std::string& path) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return sys::Fail(sys::PathError("lstat", host(path), errno));
  }
  // Any cached parent may lead through a directory or a link, so all are dropped. Other files
  // cannot be parents.
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) cache_.clear();
  if (S_ISDIR(st.st_mode)) {
    // Otherwise finish would give the old attributes to a new directory made at the same path.
    std::erase_if(later_, [&](const auto& entry) { return entry.first == path || isBelow(entry.first, path); });
    return sys::RemoveAll(host(path));
  }
  if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT)
    return sys::Fail(sys::PathError("unlinkat", host(path), errno));
  return {};
}

sys::Status Tree::remove(const Place& p) { return removeAt(p.dirFd(), p.name, p.path); }

// Empties a directory but leaves it standing. A directory that `keep` accepts is entered and its
// contents are asked about in turn; one it rejects goes whole. To save a/b/c when clearing a,
// `keep` must therefore accept a/b too.
sys::Status Tree::clear(const Place& p, const std::function<bool(const std::string&)>& keep) {
  auto fd = std::make_shared<const sys::Fd>(
      ::openat(p.dirFd(), p.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!*fd) {
    // Absent, not a directory, or a link: there is nothing to clear, and a link's target stays
    // untouched.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return {};
    return sys::Fail(sys::PathError("open", host(p.path), errno));
  }
  // A listing cut short would leave entries of the lower layers in an
  // opaque directory: its failure fails the layer.
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so the listing gets a duplicate and `fd` stays
  // open for the removals.
  sys::Fd listed(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
  DIR* d = listed ? ::fdopendir(listed.get()) : nullptr;
  if (d == nullptr) return sys::Fail(sys::PathError("open", host(p.path), errno));
  (void)listed.release();  // closedir closes it
  int readError = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      readError = errno;
      break;
    }
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  if (readError) return sys::Fail(sys::PathError("readdirent", host(p.path), readError));
  // Deleting starts once the listing is complete, so removals cannot disturb it.
  for (const std::string& n : names) {
    std::string path = p.path.empty() ? n : p.path + "/" + n;
    if (!keep(path)) {
      if (auto removed = removeAt(fd->get(), n, path); !removed) return removed;
      continue;
    }
    struct stat st;
    if (::fstatat(fd->get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      if (auto cleared = clear(Place{fd, path, n}, keep); !cleared) return cleared;
    }
  }
  return {};
}

// Recorded for later because writing entries into a directory changes its time, and its mode may
// forbid writing. A second call for a path replaces the first.
void Tree::setDirLater(const std::string& path, mode_t mode, const timespec& mtime) {
  later_[path] = DirAttrs{mode, mtime};
}

sys::Status Tree::finish() {
  std::vector<const std::pair<const std::string, DirAttrs>*> dirs;
  dirs.reserve(later_.size());
  for (const auto& entry : later_) dirs.push_back(&entry);
  // Children before their parents: a parent made unsearchable first would
  // hide them.
  auto depth = [](const std::string& p) { return p.empty() ? 0 : std::count(p.begin(), p.end(), '/') + 1; };
  // Depth is 0 for the root, 1 for "usr" and 2 for "usr/lib"; the deepest come first.
  std::stable_sort(dirs.begin(), dirs.end(), [&](auto* a, auto* b) { return depth(a->first) > depth(b->first); });
  for (const auto* entry : dirs) {
    std::vector<std::string> names;
    for (size_t start = 0; start < entry->first.size();) {
      size_t slash = entry->first.find('/', start);
      if (slash == std::string::npos) slash = entry->first.size();
      names.push_back(entry->first.substr(start, slash - start));
      start = slash + 1;
    }
    // The root's empty path gives no names and opens the root itself. O_PATH would not do here:
    // futimens and fchmod refuse such a descriptor.
    sys::Fd fd = root_.OpenResolved(names, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    // Gone, or no longer a directory: a later entry replaced it.
    if (!fd) continue;
    // UTIME_OMIT leaves the access time as it is.
    const timespec times[2] = {{0, UTIME_OMIT}, entry->second.mtime};
    if (::futimens(fd.get(), times) != 0) return sys::Fail(sys::PathError("utimes", host(entry->first), errno));
    if (::fchmod(fd.get(), entry->second.mode) != 0)
      return sys::Fail(sys::PathError("chmod", host(entry->first), errno));
  }
  later_.clear();
  return {};
}

}  // namespace store
