// Paths resolved inside a directory tree that stands for a root filesystem
// (an image's rootfs), the way the kernel resolves them for a process whose
// root is that directory.
//
// A tree unpacked from an outside archive may hold links that point anywhere
// (etc -> /home/someone, a -> ../../..). Here every link, absolute or
// relative, is followed relative to the tree's root by this code, one
// component at a time, and ".." at the root stays at the root. A walk holds
// a descriptor of each directory it is in (the deepest few, as DirStack
// does) and opens each component relative to its parent with openat2,
// confined beneath it and refusing any link (RESOLVE_BENEATH,
// RESOLVE_NO_SYMLINKS), so a link made meanwhile fails the lookup instead of
// being followed; each missing one is created relative to its parent's
// descriptor. Nothing outside the tree is ever read, created or changed, and
// a path a thousand directories deep costs a thousand lookups, not a million.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"
#include "sys/fd.h"
#include "sys/names.h"

namespace sys {

// A directory held open as the root of the paths resolved in it.
class InRoot {
 public:
  // "open PATH: REASON" when `path` is not a directory that can be opened.
  static Result<InRoot> Open(const std::string& path);
  // The directory open as `fd` (O_PATH will do), opened again as a
  // descriptor of the root's own; `path` names it in messages.
  static Result<InRoot> OpenAt(int fd, const std::string& path);

  // The root as given, cleaned.
  const std::string& Path() const { return path_; }
  // The host path of resolved names below the root, for messages.
  std::string HostPath(const PathNames& names) const;
  // Opens resolved names with `flags` (close-on-exec added) in one lookup.
  // A link anywhere on the way, one made meanwhile included, fails with
  // ELOOP instead of being followed. On failure the Fd is empty and errno
  // says why.
  Fd OpenResolved(const PathNames& names, int flags) const;
  // The root's own descriptor (O_PATH).
  int Dir() const { return fd_.get(); }

 private:
  InRoot(std::string path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  Fd fd_;
};

// What the next component of a walk turned out to be.
enum class Found {
  Up,         // "..": one level up, never above the root
  Directory,  // taken
  Other,      // any other kind of entry, taken; only the last component may be one
  Link,       // a link: its target's components come next, from the root when absolute
  Missing,    // nothing there; not taken, so the caller may create it and step again
};

// What a walk is for, which its messages say: a non-directory on the way
// fails a lookup with "open PATH: not a directory", and what is to be
// created below it with "mkdir PATH: not a directory".
enum class Intent { Look, Create };

// One path being resolved inside a root, a component at a time. The caller
// drives it, so it can create what is missing, or stop looking at the tree
// where something else will cover it and take the rest as written. Every
// step is given the same root.
class InRootWalk {
 public:
  explicit InRootWalk(std::string_view path, Intent intent = Intent::Create);
  // Goes on below `names`, a directory resolved before, whose descriptor
  // (O_PATH) `dir` is, with the components of `rest`.
  InRootWalk(PathNames names, Fd dir, std::string_view rest, Intent intent);

  bool AtEnd() const { return todo_.empty(); }
  // The component the next step takes; only when !AtEnd().
  const std::string& Next() const { return todo_.front(); }
  bool NextIsLast() const { return todo_.size() == 1; }

  // Looks the next component up in `root`. Errors, in the system's printed
  // form: a non-directory before the end (see Intent), more than 40 links
  // ("open PATH: too many levels of symbolic links"), an empty link (as for a
  // non-directory, "no such file or directory"), an entry that cannot be
  // opened, examined or read.
  Result<Found> Step(const InRoot& root);
  // Takes the next component as written, without looking at any tree: ".."
  // goes up, a name goes down.
  void Take();
  // The descriptor (O_PATH) of what is resolved so far, opened again when
  // it was given up or taken as written: "open PATH: REASON". It stays the
  // walk's.
  Result<int> Here(const InRoot& root);
  // The same, given up by the walk to the caller.
  Result<Fd> TakeHere(const InRoot& root);

  // What is resolved so far.
  const PathNames& Names() const { return done_; }
  // The same as an absolute path inside the root: "/" for the root itself.
  std::string Path() const;
  // The resolved components and those still to come, as one absolute path:
  // where the walk is heading, for messages.
  std::string PathAhead() const;
  // Whether a link was followed on the way.
  bool ViaLink() const { return viaLink_; }

 private:
  void push(std::string name, Fd fd);
  void pop();

  PathNames done_;
  // held_[i] is the descriptor of the first i names (held_[0] of the root,
  // left empty: the root's own is used). Only the deepest levels keep
  // theirs; a level taken as written has none until it is opened.
  std::vector<Fd> held_;
  std::deque<std::string> todo_;
  Intent intent_;
  int links_ = 0;
  bool viaLink_ = false;
};

// Where a path leads inside a root.
struct InRootPath {
  bool existed = false;  // everything was there, every link followed, before anything was made
  bool viaLink = false;  // a link was followed on the way
  std::string path;      // the resolved path, absolute inside the root
  PathNames names;       // its components
};

// Resolves `path` in `root` without changing anything; the components from
// the first missing one on are taken as written.
Result<InRootPath> LookupInRoot(const InRoot& root, std::string_view path);

// The target of the link that `fd` is (opened O_PATH | O_NOFOLLOW), whole
// however long: "readlink PATH: REASON", with `hostPath`.
Result<std::string> ReadLinkFd(int fd, const std::string& hostPath);

enum class MakeAtEnd { Directory, EmptyFile };

// Resolves `path` in `root` and creates what is missing: directories on the
// way (0755) and at the end a directory (0755) or an empty file (0644), under
// the process's file-creation mask. What another process creates meanwhile is
// taken as found. Errors as for InRootWalk::Step, and those of mkdir, open and
// close naming the entry.
Result<InRootPath> CreateInRoot(const InRoot& root, std::string_view path, MakeAtEnd make);

// Walks `walk` to its end in `root` as CreateInRoot does, creating missing
// directories (`make` at the end); for callers that go on from the walk's
// descriptor.
Status CreateAlong(const InRoot& root, InRootWalk& walk, MakeAtEnd make, bool* existed);

}  // namespace sys
