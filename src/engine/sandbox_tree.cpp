#include "engine/sandbox_tree.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "sys/format.h"
#include "sys/path.h"

namespace engine {
namespace {

// The entries of bwrap's /dev that are links into /proc.
constexpr std::array<std::string_view, 5> devLinksIntoProc = {"fd", "stdin", "stdout", "stderr", "core"};

sys::Error leadsInto(std::string_view dest, std::string_view into, std::string_view path) {
  return sys::Error(sys::Format("mount destination %s leads into the sandbox's %s: %s", dest, into, path));
}

sys::Error linkOfRun(std::string_view dest, const sys::PathNames& at) {
  return sys::Error(
      sys::Format("mount destination %s leads through the link %s that the run makes", dest, sys::RootedPath(at)));
}

Destination refusal(sys::Error why) {
  Destination d;
  d.refused.emplace(std::move(why));
  return d;
}

}  // namespace

void SandboxTree::Place(const sys::PathNames& at, Cover cover, const std::string& source) {
  Placed p{at, cover, std::nullopt};
  if (cover == Cover::HostDir) {
    if (auto dir = sys::InRoot::Open(source))
      p.dir.emplace(std::move(*dir));
    else
      p.cover = Cover::Opaque;
  }
  placed_.push_back(std::move(p));
}

const SandboxTree::Placed* SandboxTree::coverOf(const sys::PathNames& names) const {
  // Going down the path, a mount at a prefix covers whatever was mounted
  // below it before, so only the mounts made after the current cover count.
  const Placed* cover = nullptr;
  size_t after = 0;
  for (size_t depth = 0; depth <= names.size(); ++depth) {
    for (size_t i = placed_.size(); i-- > after;) {
      const sys::PathNames& at = placed_[i].at;
      if (at.size() == depth && std::equal(at.begin(), at.end(), names.begin())) {
        cover = &placed_[i];
        after = i + 1;
        break;
      }
    }
  }
  return cover;
}

// Whether the walk may take its next component, which lies below `cover`.
std::optional<sys::Error> SandboxTree::judgeNext(std::string_view dest, const sys::InRootWalk& walk,
                                                 const Placed& cover) const {
  // The kernel goes up from where the link leads, not from the link.
  if (cover.cover == Cover::Link) return linkOfRun(dest, cover.at);
  // Going up never reaches anything this mount holds.
  if (walk.Next() == "..") return std::nullopt;
  const bool atTop = walk.Names().size() == cover.at.size();
  switch (cover.cover) {
    case Cover::Proc: return leadsInto(dest, sys::RootedPath(cover.at), walk.PathAhead());
    case Cover::Dev:
      if (walk.ViaLink()) return leadsInto(dest, sys::RootedPath(cover.at), walk.PathAhead());
      if (atTop && std::ranges::find(devLinksIntoProc, walk.Next()) != devLinksIntoProc.end()) {
        sys::PathNames link = cover.at;
        link.push_back(walk.Next());
        return leadsInto(dest, sys::RootedPath(link), walk.PathAhead());
      }
      return std::nullopt;
    case Cover::HostDir: {
      // Place makes a bind whose source cannot be opened Opaque, so a
      // HostDir always has its directory.
      if (!cover.dir) return std::nullopt;
      const sys::InRoot& dir = *cover.dir;
      sys::PathNames below(walk.Names().begin() + static_cast<std::ptrdiff_t>(cover.at.size()), walk.Names().end());
      below.push_back(walk.Next());
      sys::Fd fd = dir.OpenResolved(below, O_PATH | O_NOFOLLOW);
      struct stat st;
      // A missing entry is made by bwrap as a directory or file; one that
      // cannot be examined makes bwrap fail. A link, though, bwrap would
      // follow in its namespace, and the image's command may have put it
      // there through a writable bind.
      bool link = fd ? ::fstat(fd.get(), &st) == 0 && S_ISLNK(st.st_mode) : errno == ELOOP;
      if (!link) return std::nullopt;
      return sys::Error(sys::Format("mount destination %s leads through the link %s of the bind at %s", dest,
                                    dir.HostPath(below), sys::RootedPath(cover.at)));
    }
    case Cover::Link:
    case Cover::Empty:
    case Cover::Opaque: return std::nullopt;
  }
  return std::nullopt;
}

sys::Result<Destination> SandboxTree::Resolve(std::string_view dest) const {
  sys::InRootWalk walk(dest);
  Destination d;
  bool existed = true;
  while (!walk.AtEnd()) {
    if (const Placed* cover = coverOf(walk.Names())) {
      if (auto refused = judgeNext(dest, walk, *cover)) return refusal(std::move(*refused));
      walk.Take();
      continue;
    }
    auto found = walk.Step(image_);
    if (!found) return sys::Fail(found.error());
    if (*found == sys::Found::Missing) {
      existed = false;
      if (!walk.NextIsLast()) {
        d.missingDirs.push_back(walk.Names());
        d.missingDirs.back().push_back(walk.Next());
      }
      walk.Take();
    }
  }
  const Placed* cover = coverOf(walk.Names());
  // The sandbox's /proc and /dev themselves are only ever met as written.
  if (cover && (cover->cover == Cover::Proc || cover->cover == Cover::Dev) && walk.ViaLink())
    return refusal(leadsInto(dest, sys::RootedPath(cover->at), walk.Path()));
  // bwrap would follow such a link to mount or make anything at its place.
  if (cover && cover->cover == Cover::Link) return refusal(linkOfRun(dest, cover->at));
  d.where = sys::InRootPath{existed, walk.ViaLink(), walk.Path(), walk.Names()};
  d.inImage = cover == nullptr;
  d.belowEmpty = cover && cover->cover == Cover::Empty && walk.Names().size() > cover->at.size();
  d.onHost = cover && cover->cover == Cover::HostDir;
  return d;
}

sys::Result<Destination> SandboxTree::ResolveLink(std::string_view dest) const {
  const std::string name = sys::Base(dest);
  if (name == "/" || name == "." || name == ".." || dest.ends_with('/'))
    return refusal(sys::Error(sys::Format("the link %s does not end in a name", dest)));
  auto d = Resolve(sys::Dir(dest));
  if (!d || d->refused) return d;
  sys::InRootPath& at = d->where;
  const bool dirExisted = at.existed;
  if (d->inImage && !dirExisted) d->missingDirs.push_back(at.names);
  at.names.push_back(name);
  at.path = sys::RootedPath(at.names);
  if (const Placed* cover = coverOf(at.names); cover && cover->at == at.names)
    return refusal(sys::Error(sys::Format("the link %s lands on another mount", dest)));
  // Whether the image has an entry there, of whatever kind.
  at.existed = false;
  if (d->inImage && dirExisted) {
    sys::PathNames dir(at.names.begin(), at.names.end() - 1);
    sys::Fd fd = image_.OpenResolved(dir, O_PATH | O_DIRECTORY);
    struct stat st;
    at.existed = fd && ::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  return d;
}

}  // namespace engine
