#include "sys/inroot.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/format.h"
#include "sys/openat2.h"
#include "sys/path.h"

namespace sys {
namespace {

// As many links as the kernel follows in one lookup.
constexpr int maxLinks = 40;

// How often one missing component is created before giving up. A component
// that is gone again right after it was made is being removed by someone
// else (a clean-up of the same tree); the tolerance is for a creator racing
// us, not for a remover, which we would never outlast.
constexpr int createAttempts = 9;

// Levels this far above the deepest one give up their descriptors, so that
// no depth of tree runs out of them.
constexpr size_t maxHeldLevels = 16;

// One name below the directory `dir`, never through a link: a link at the
// name itself is opened as the link, for the walk to read.
Fd openName(int dir, const std::string& name, int flags) {
  return OpenAt2(dir, name.c_str(), static_cast<std::uint64_t>(O_PATH | O_NOFOLLOW | flags),
                 RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

PathNames with(PathNames names, const std::string& name) {
  names.push_back(name);
  return names;
}

// Creates the walk's next component, which is missing, in its parent.
Status createNext(const InRoot& root, InRootWalk& walk, MakeAtEnd make) {
  auto parent = walk.Here(root);
  if (!parent) return Fail(parent.error());
  const std::string& name = walk.Next();
  auto host = [&] { return root.HostPath(with(walk.Names(), name)); };
  if (walk.NextIsLast() && make == MakeAtEnd::EmptyFile) {
    Fd file(::openat(*parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    // Made meanwhile by a concurrent creator: the next step looks at it.
    if (!file && errno == EEXIST) return {};
    if (!file) return Fail(PathError("open", host(), errno));
    if (::close(file.release()) != 0) return Fail(PathError("close", host(), errno));
    return {};
  }
  if (::mkdirat(*parent, name.c_str(), 0755) != 0 && errno != EEXIST) return Fail(PathError("mkdir", host(), errno));
  return {};
}

InRootPath resultOf(const InRootWalk& walk, bool existed) {
  return InRootPath{existed, walk.ViaLink(), walk.Path(), walk.Names()};
}

}  // namespace

Result<std::string> ReadLinkFd(int fd, const std::string& hostPath) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
    if (n < 0) return Fail(PathError("readlink", hostPath, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<InRoot> InRoot::Open(const std::string& path) {
  std::string clean = Clean(path);
  Fd fd(::open(clean.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", clean, errno));
  return InRoot(std::move(clean), std::move(fd));
}

Result<InRoot> InRoot::OpenAt(int fd, const std::string& path) {
  std::string clean = Clean(path);
  Fd own(::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!own) return Fail(PathError("open", clean, errno));
  return InRoot(std::move(clean), std::move(own));
}

std::string InRoot::HostPath(const PathNames& names) const {
  if (names.empty()) return path_;
  std::string h = path_;
  if (h.back() != '/') h.push_back('/');
  return h.append(JoinNames(names));
}

Fd InRoot::OpenResolved(const PathNames& names, int flags) const {
  std::string rel = names.empty() ? "." : JoinNames(names);
  return OpenAt2(fd_.get(), rel.c_str(), static_cast<std::uint64_t>(flags),
                 RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

InRootWalk::InRootWalk(std::string_view path, Intent intent) : intent_(intent) {
  PathNames parts = SplitNames(path);
  todo_.assign(std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
  held_.emplace_back();
}

InRootWalk::InRootWalk(PathNames names, Fd dir, std::string_view rest, Intent intent) : InRootWalk(rest, intent) {
  done_ = std::move(names);
  held_.resize(done_.size() + 1);
  if (!done_.empty()) held_.back() = std::move(dir);
}

std::string InRootWalk::Path() const { return RootedPath(done_); }

std::string InRootWalk::PathAhead() const {
  PathNames all = done_;
  all.insert(all.end(), todo_.begin(), todo_.end());
  return RootedPath(all);
}

void InRootWalk::push(std::string name, Fd fd) {
  done_.push_back(std::move(name));
  held_.push_back(std::move(fd));
  if (held_.size() > maxHeldLevels + 1) held_[held_.size() - 1 - maxHeldLevels].reset();
}

void InRootWalk::pop() {
  if (done_.empty()) return;
  done_.pop_back();
  held_.pop_back();
}

void InRootWalk::Take() {
  std::string name = std::move(todo_.front());
  todo_.pop_front();
  if (name == "..")
    pop();
  else
    push(std::move(name), Fd());
}

Result<int> InRootWalk::Here(const InRoot& root) {
  const size_t n = done_.size();
  if (n == 0) return root.Dir();
  if (held_[n]) return held_[n].get();
  // Down again from the deepest level still held, the root at worst: the
  // names are resolved, so none of them may be a link now.
  size_t from = n;
  while (from > 0 && !held_[from]) --from;
  for (size_t i = from; i < n; ++i) {
    Fd fd = openName(i == 0 ? root.Dir() : held_[i].get(), done_[i], O_DIRECTORY);
    if (!fd) return Fail(PathError("open", root.HostPath(PathNames(done_.begin(), done_.begin() + i + 1)), errno));
    held_[i + 1] = std::move(fd);
  }
  for (size_t i = 1; i + maxHeldLevels < held_.size(); ++i) held_[i].reset();
  return held_[n].get();
}

Result<Fd> InRootWalk::TakeHere(const InRoot& root) {
  auto here = Here(root);
  if (!here) return Fail(here.error());
  if (done_.empty()) {
    Fd dup(::fcntl(root.Dir(), F_DUPFD_CLOEXEC, 0));
    if (!dup) return Fail(PathError("open", root.Path(), errno));
    return dup;
  }
  return std::move(held_.back());
}

Result<Found> InRootWalk::Step(const InRoot& root) {
  if (Next() == "..") {
    Take();
    return Found::Up;
  }
  auto here = Here(root);
  // Below a component taken as written that is not there.
  if (!here && here.error().Is(ENOENT)) return Found::Missing;
  if (!here) return Fail(here.error());
  const char* const wayOp = intent_ == Intent::Create ? "mkdir" : "open";
  auto host = [&] { return root.HostPath(with(done_, Next())); };
  Fd fd = openName(*here, Next(), 0);
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return Found::Missing;
    return Fail(PathError("open", host(), err));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", host(), errno));

  if (S_ISLNK(st.st_mode)) {
    if (++links_ > maxLinks) return Fail(PathError("open", host(), ELOOP));
    auto target = ReadLinkFd(fd.get(), host());
    if (!target) return Fail(target.error());
    // The kernel refuses an empty link as a missing entry.
    if (target->empty()) return Fail(PathError(wayOp, host(), ENOENT));
    todo_.pop_front();
    if ((*target)[0] == '/') {
      done_.clear();
      held_.resize(1);
    }
    PathNames parts = SplitNames(*target);
    todo_.insert(todo_.begin(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
    viaLink_ = true;
    return Found::Link;
  }
  const bool dir = S_ISDIR(st.st_mode);
  if (!NextIsLast() && !dir) return Fail(PathError(wayOp, host(), ENOTDIR));
  std::string name = std::move(todo_.front());
  todo_.pop_front();
  // Only a directory is held: what is not one cannot be gone into.
  push(std::move(name), dir ? std::move(fd) : Fd());
  return dir ? Found::Directory : Found::Other;
}

Result<InRootPath> LookupInRoot(const InRoot& root, std::string_view path) {
  InRootWalk walk(path, Intent::Look);
  bool existed = true;
  while (!walk.AtEnd()) {
    auto found = walk.Step(root);
    if (!found) return Fail(found.error());
    if (*found != Found::Missing) continue;
    existed = false;
    walk.Take();
  }
  return resultOf(walk, existed);
}

Status CreateAlong(const InRoot& root, InRootWalk& walk, MakeAtEnd make, bool* existed) {
  *existed = true;
  int attempts = 0;
  while (!walk.AtEnd()) {
    auto found = walk.Step(root);
    if (!found) return Fail(found.error());
    if (*found != Found::Missing) {
      attempts = 0;
      continue;
    }
    *existed = false;
    if (++attempts > createAttempts)
      return Fail(PathError("open", root.HostPath(with(walk.Names(), walk.Next())), ENOENT));
    if (auto made = createNext(root, walk, make); !made) return Fail(made.error());
  }
  return {};
}

Result<InRootPath> CreateInRoot(const InRoot& root, std::string_view path, MakeAtEnd make) {
  InRootWalk walk(path, Intent::Create);
  bool existed = true;
  if (auto made = CreateAlong(root, walk, make, &existed); !made) return Fail(made.error());
  return resultOf(walk, existed);
}

}  // namespace sys
