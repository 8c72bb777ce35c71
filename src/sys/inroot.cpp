#include "sys/inroot.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/format.h"
#include "sys/openat2.h"
#include "sys/path.h"
#include "sys/text.h"

namespace sys {
namespace {

// As many links as the kernel follows in one lookup.
constexpr int maxLinks = 40;

// How often one missing component is created before giving up. A component
// that is gone again right after it was made is being removed by someone
// else (a clean-up of the same tree); the tolerance is for a creator racing
// us, not for a remover, which we would never outlast.
constexpr int createAttempts = 9;

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  for (std::string_view part : Split(path, '/'))
    if (!part.empty() && part != ".") parts.emplace_back(part);
  return parts;
}

std::string joinNames(const PathNames& names) {
  std::string p;
  for (const std::string& n : names) {
    if (!p.empty()) p.push_back('/');
    p.append(n);
  }
  return p;
}

PathNames with(PathNames names, const std::string& name) {
  names.push_back(name);
  return names;
}

Result<std::string> readLink(int fd, const std::string& hostPath) {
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

// Creates the walk's next component, which is missing, in its parent.
Status createNext(const InRoot& root, const InRootWalk& walk, MakeAtEnd make) {
  const PathNames& parentNames = walk.Names();
  const std::string& name = walk.Next();
  Fd parent = root.OpenResolved(parentNames, O_PATH | O_DIRECTORY);
  if (!parent) return Fail(PathError("open", root.HostPath(parentNames), errno));
  const std::string host = root.HostPath(with(parentNames, name));
  if (walk.NextIsLast() && make == MakeAtEnd::EmptyFile) {
    Fd file(::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    // Made meanwhile by a concurrent creator: the next step looks at it.
    if (!file && errno == EEXIST) return {};
    if (!file) return Fail(PathError("open", host, errno));
    if (::close(file.release()) != 0) return Fail(PathError("close", host, errno));
    return {};
  }
  if (::mkdirat(parent.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return Fail(PathError("mkdir", host, errno));
  return {};
}

InRootPath resultOf(const InRootWalk& walk, bool existed) {
  return InRootPath{existed, walk.ViaLink(), walk.Path(), walk.Names()};
}

}  // namespace

std::string RootedPath(const PathNames& names) {
  std::string p(1, '/');
  for (const std::string& n : names) {
    if (p.size() > 1) p.push_back('/');
    p.append(n);
  }
  return p;
}

Result<InRoot> InRoot::Open(const std::string& path) {
  std::string clean = Clean(path);
  Fd fd(::open(clean.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", clean, errno));
  return InRoot(std::move(clean), std::move(fd));
}

std::string InRoot::HostPath(const PathNames& names) const {
  if (names.empty()) return path_;
  std::string h = path_;
  if (h.back() != '/') h.push_back('/');
  return h.append(joinNames(names));
}

Fd InRoot::OpenResolved(const PathNames& names, int flags) const {
  std::string rel = names.empty() ? "." : joinNames(names);
  return OpenAt2(fd_.get(), rel.c_str(), static_cast<std::uint64_t>(flags),
                 RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

InRootWalk::InRootWalk(std::string_view path) {
  std::vector<std::string> parts = components(path);
  todo_.assign(parts.begin(), parts.end());
}

std::string InRootWalk::Path() const { return RootedPath(done_); }

std::string InRootWalk::PathAhead() const {
  PathNames all = done_;
  all.insert(all.end(), todo_.begin(), todo_.end());
  return RootedPath(all);
}

void InRootWalk::Take() {
  std::string name = std::move(todo_.front());
  todo_.pop_front();
  if (name != "..")
    done_.push_back(std::move(name));
  else if (!done_.empty())
    done_.pop_back();
}

Result<Found> InRootWalk::Step(const InRoot& root) {
  if (Next() == "..") {
    Take();
    return Found::Up;
  }
  const PathNames names = with(done_, Next());
  Fd fd = root.OpenResolved(names, O_PATH | O_NOFOLLOW);
  if (!fd) {
    int err = errno;
    if (err == ENOENT) return Found::Missing;
    return Fail(PathError(err == ENOTDIR ? "mkdir" : "open", root.HostPath(names), err));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", root.HostPath(names), errno));

  if (S_ISLNK(st.st_mode)) {
    if (++links_ > maxLinks) return Fail(PathError("open", root.HostPath(names), ELOOP));
    auto target = readLink(fd.get(), root.HostPath(names));
    if (!target) return Fail(target.error());
    // The kernel refuses an empty link as a missing entry.
    if (target->empty()) return Fail(PathError("mkdir", root.HostPath(names), ENOENT));
    todo_.pop_front();
    if ((*target)[0] == '/') done_.clear();
    std::vector<std::string> parts = components(*target);
    todo_.insert(todo_.begin(), parts.begin(), parts.end());
    viaLink_ = true;
    return Found::Link;
  }
  if (!NextIsLast() && !S_ISDIR(st.st_mode)) return Fail(PathError("mkdir", root.HostPath(names), ENOTDIR));
  Take();
  return S_ISDIR(st.st_mode) ? Found::Directory : Found::Other;
}

Result<InRootPath> LookupInRoot(const InRoot& root, std::string_view path) {
  InRootWalk walk(path);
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

Result<InRootPath> CreateInRoot(const InRoot& root, std::string_view path, MakeAtEnd make) {
  InRootWalk walk(path);
  bool existed = true;
  int attempts = 0;
  while (!walk.AtEnd()) {
    auto found = walk.Step(root);
    if (!found) return Fail(found.error());
    if (*found != Found::Missing) {
      attempts = 0;
      continue;
    }
    existed = false;
    if (++attempts > createAttempts)
      return Fail(PathError("open", root.HostPath(with(walk.Names(), walk.Next())), ENOENT));
    if (auto made = createNext(root, walk, make); !made) return Fail(made.error());
  }
  return resultOf(walk, existed);
}

Result<InRootParent> OpenParentInRoot(const InRoot& root, std::string_view path) {
  PathNames names;
  for (std::string& part : components(path)) {
    if (part != "..")
      names.push_back(std::move(part));
    else if (names.empty())
      return Fail(Format("path escapes the root: %s", path));
    else
      names.pop_back();
  }
  if (names.empty()) {
    Fd dir = root.OpenResolved({}, O_PATH | O_DIRECTORY);
    if (!dir) return Fail(PathError("open", root.Path(), errno));
    return InRootParent{std::move(dir), ".", "/"};
  }
  std::string name = std::move(names.back());
  names.pop_back();
  auto parent = CreateInRoot(root, RootedPath(names), MakeAtEnd::Directory);
  if (!parent) return Fail(parent.error());
  Fd dir = root.OpenResolved(parent->names, O_PATH | O_DIRECTORY);
  if (!dir) return Fail(PathError("open", root.HostPath(parent->names), errno));
  std::string where = RootedPath(with(parent->names, name));
  return InRootParent{std::move(dir), std::move(name), std::move(where)};
}

}  // namespace sys
