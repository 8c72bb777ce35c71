#include "image/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sys/dirreader.h"
#include "sys/dirstack.h"
#include "sys/fs.h"

namespace image {
namespace {

// As many resolved directories as a layer's entries usually move between.
constexpr size_t cachedDirs = 256;

// How far up from an entry's directory its walk looks for one in the cache:
// entries come in tar order, so the directory of the one before, or its
// parent, is nearly always there.
constexpr size_t cachedLevelsTried = 2;

bool isBelow(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

}  // namespace

sys::Result<Tree> Tree::OpenAt(int rootfsFd, const std::string& rootfs) {
  auto root = sys::InRoot::OpenAt(rootfsFd, rootfs);
  if (!root) return sys::Fail(root.error());
  sys::Fd dir = root->OpenResolved({}, O_PATH | O_DIRECTORY);
  if (!dir) return sys::Fail(sys::PathError("open", root->Path(), errno));
  return Tree(std::move(*root), std::make_shared<const sys::Fd>(std::move(dir)));
}

sys::Result<sys::InRootWalk> Tree::walkTo(const std::vector<std::string>& names, size_t count, bool make) {
  const sys::Intent intent = make ? sys::Intent::Create : sys::Intent::Look;
  // From the first `from` names, the deepest prefix tried first.
  for (size_t from = count - std::min(count, size_t{1}); from > 0 && from + cachedLevelsTried >= count; --from) {
    auto it = cache_.find(sys::JoinNames(names, from));
    if (it == cache_.end()) continue;
    const Dir& known = *it->second;
    sys::Fd fd(::fcntl(known.fd->get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) return sys::Fail(sys::PathError("open", host(known.path), errno));
    std::string rest;
    for (size_t i = from; i < count; ++i) rest.append(names[i]).push_back('/');
    return sys::InRootWalk(known.names, std::move(fd), rest, intent);
  }
  return sys::InRootWalk(sys::JoinNames(names, count), intent);
}

sys::Result<std::shared_ptr<const Tree::Dir>> Tree::dir(const std::vector<std::string>& names, bool make) {
  const size_t count = names.size() - 1;
  std::string key = sys::JoinNames(names, count);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  const std::shared_ptr<const Dir> missing = std::make_shared<const Dir>();
  auto walk = walkTo(names, count, make);
  if (!walk) return sys::Fail(walk.error());
  if (make) {
    bool existed = true;
    if (auto made = sys::CreateAlong(root_, *walk, sys::MakeAtEnd::Directory, &existed); !made)
      return sys::Fail(made.error());
  } else {
    while (!walk->AtEnd()) {
      auto found = walk->Step(root_);
      // Whatever stands in the way of a lookup, nothing is there to find.
      if (!found && found.error().Is(ENOTDIR)) return missing;
      if (!found) return sys::Fail(found.error());
      if (*found == sys::Found::Missing) return missing;
    }
  }
  auto fd = walk->TakeHere(root_);
  if (!fd) {
    if (!make && fd.error().Is(ENOTDIR)) return missing;
    return sys::Fail(fd.error());
  }
  if (cache_.size() >= cachedDirs) cache_.clear();
  auto d = std::make_shared<const Dir>(
      Dir{std::make_shared<const sys::Fd>(std::move(*fd)), walk->Names(), sys::JoinNames(walk->Names())});
  cache_.emplace(std::move(key), d);
  return d;
}

sys::Result<Place> Tree::lookup(const std::vector<std::string>& names, bool make) {
  auto d = dir(names, make);
  if (!d) return sys::Fail(d.error());
  if (!(*d)->fd) return Place{};
  const Dir& found = **d;
  std::string path = found.path.empty() ? names.back() : found.path + "/" + names.back();
  return Place{found.fd, std::move(path), names.back()};
}

sys::Result<Place> Tree::place(const std::vector<std::string>& names) { return lookup(names, true); }

sys::Result<Place> Tree::find(const std::vector<std::string>& names) { return lookup(names, false); }

sys::Status Tree::removeAt(int dirFd, const std::string& name, const std::string& path) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return sys::Fail(sys::PathError("lstat", host(path), errno));
  }
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) cache_.clear();
  if (S_ISDIR(st.st_mode)) {
    std::erase_if(later_, [&](const auto& entry) { return entry.first == path || isBelow(entry.first, path); });
    return sys::RemoveAllAt(dirFd, name, host(path));
  }
  if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT)
    return sys::Fail(sys::PathError("unlinkat", host(path), errno));
  return {};
}

sys::Status Tree::remove(const Place& p) { return removeAt(p.dirFd(), p.name, p.path); }

// Below an opaque directory: what the layer did not make goes, and the
// directories it made are gone into. Each listing is read whole before
// anything in it changes; one cut short would leave entries of the lower
// layers in the directory, so its failure fails the layer.
class Tree::Clearing : public sys::TreeVisitor {
 public:
  Clearing(Tree& tree, const std::function<bool(const std::string&)>& keep) : tree_(tree), keep_(keep) {}

  sys::Result<std::vector<std::string>> Enter(const sys::DirStack& levels) override {
    std::vector<std::pair<std::string, unsigned char>> entries;
    sys::DirReader reader(levels.Top());
    sys::DirEntryRef e;
    while (reader.Next(&e)) entries.emplace_back(e.name, e.type);
    if (auto failed = reader.Failure(tree_.host(inside(levels.Path())))) return sys::Fail(*failed);
    std::vector<std::string> subdirs;
    for (auto& [name, type] : entries) {
      std::string path = inside(levels.Path(name));
      if (!keep_(path)) {
        if (auto removed = tree_.removeAt(levels.Top(), name, path); !removed) return sys::Fail(removed.error());
      } else if (type == DT_DIR) {
        subdirs.push_back(std::move(name));
      }
    }
    return subdirs;
  }

  sys::Result<sys::Fd> Open(const sys::DirStack& levels, const std::string& name) override {
    return openBelow(levels.Top(), name, inside(levels.Path(name)));
  }

  // Opens the directory `name` of `dir` for reading; an empty Fd when
  // nothing is there to clear.
  sys::Result<sys::Fd> openBelow(int dir, const std::string& name, const std::string& path) const {
    sys::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd || errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return fd;
    return sys::Fail(sys::PathError("open", tree_.host(path), errno));
  }

 private:
  // The levels are named from the cleared directory's path inside the root,
  // "" for the root itself.
  static std::string inside(std::string path) {
    if (path.starts_with('/')) path.erase(0, 1);
    return path;
  }

  Tree& tree_;
  const std::function<bool(const std::string&)>& keep_;
};

sys::Status Tree::clear(const Place& p, const std::function<bool(const std::string&)>& keep) {
  Clearing visitor(*this, keep);
  auto fd = visitor.openBelow(p.dirFd(), p.name, p.path);
  if (!fd) return sys::Fail(fd.error());
  if (!*fd) return {};
  sys::DirStack levels(p.path, std::move(*fd));
  return sys::WalkTree(levels, visitor);
}

void Tree::setDirLater(const std::string& path, mode_t mode, const timespec& mtime) {
  later_[path] = DirAttrs{mode, mtime};
}

sys::Result<sys::Fd> Tree::openForAttrs(const std::string& path) const {
  const sys::PathNames names = sys::SplitNames(path);
  sys::Fd fd = root_.OpenResolved(names, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd || errno != ENAMETOOLONG) return fd;
  // Deeper than one lookup can name: the parent a name at a time.
  sys::InRootWalk walk(sys::JoinNames(names, names.size() - 1), sys::Intent::Look);
  while (!walk.AtEnd()) {
    auto found = walk.Step(root_);
    if (!found || *found == sys::Found::Link || *found == sys::Found::Missing) return sys::Fd();
  }
  auto parent = walk.TakeHere(root_);
  if (!parent) return sys::Fd();
  return sys::Fd(::openat(parent->get(), names.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

sys::Status Tree::finish() {
  std::vector<const std::pair<const std::string, DirAttrs>*> dirs;
  dirs.reserve(later_.size());
  for (const auto& entry : later_) dirs.push_back(&entry);
  // Children before their parents: a parent made unsearchable first would
  // hide them.
  auto depth = [](const std::string& p) { return p.empty() ? 0 : std::count(p.begin(), p.end(), '/') + 1; };
  std::stable_sort(dirs.begin(), dirs.end(), [&](auto* a, auto* b) { return depth(a->first) > depth(b->first); });
  for (const auto* entry : dirs) {
    auto fd = openForAttrs(entry->first);
    // Gone, or no longer a directory: a later entry replaced it.
    if (!fd || !*fd) continue;
    const timespec times[2] = {{0, UTIME_OMIT}, entry->second.mtime};
    if (::futimens(fd->get(), times) != 0) return sys::Fail(sys::PathError("utimes", host(entry->first), errno));
    if (::fchmod(fd->get(), entry->second.mode) != 0)
      return sys::Fail(sys::PathError("chmod", host(entry->first), errno));
  }
  later_.clear();
  return {};
}

}  // namespace image
