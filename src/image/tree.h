// The root filesystem that an import assembles from layers, held open while
// the layers are applied. Every entry of a layer is placed inside it the way
// the sandbox will see it: the directories on an entry's way are resolved
// inside the root, links followed relative to it (as the mount points are),
// and the entry itself is then made, replaced or removed relative to its
// directory's descriptor, never following a link at its own name.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sys/error.h"
#include "sys/fd.h"
#include "sys/inroot.h"

namespace image {

// Where an entry goes; an empty place (no directory) where nothing can be.
struct Place {
  std::shared_ptr<const sys::Fd> dir;  // the directory that holds it
  std::string path;                    // inside the root, links resolved: "usr/lib/libc.so.6"
  std::string name;                    // its name in `dir`
  explicit operator bool() const { return dir != nullptr; }
  int dirFd() const { return dir->get(); }
};

class Tree {
 public:
  // The root filesystem `rootfs`, open as `rootfsFd` (O_PATH will do).
  static sys::Result<Tree> OpenAt(int rootfsFd, const std::string& rootfs);

  // The place of `names` (an entry's cleaned path, at least one component),
  // with every missing directory on the way made.
  sys::Result<Place> place(const std::vector<std::string>& names);
  // The same without making anything; an empty place when a directory on
  // the way is missing or not a directory.
  sys::Result<Place> find(const std::vector<std::string>& names);

  // Removes what is at `p`, a directory with everything in it; nothing there
  // is no error. Places found before stay usable.
  sys::Status remove(const Place& p);
  // The root directory itself, as a place.
  Place rootPlace() const { return Place{rootDir_, "", "."}; }
  // Removes every entry below the directory at `p` whose path `keep`
  // refuses, and goes on into the directories it keeps.
  sys::Status clear(const Place& p, const std::function<bool(const std::string&)>& keep);

  // The mode and modification time of the directory at `path`, set once the
  // tree is complete: a read-only or unsearchable directory must not stop
  // later entries and layers from going into it.
  void setDirLater(const std::string& path, mode_t mode, const timespec& mtime);
  // Sets what setDirLater recorded, deepest directories first.
  sys::Status finish();

  // The host path of `path` inside the root, for messages.
  std::string host(const std::string& path) const { return path.empty() ? root_.Path() : root_.Path() + "/" + path; }

 private:
  // A resolved directory; empty when missing.
  struct Dir {
    std::shared_ptr<const sys::Fd> fd;
    sys::PathNames names;  // resolved
    std::string path;      // the same joined
  };
  struct DirAttrs {
    mode_t mode;
    timespec mtime;
  };

  Tree(sys::InRoot root, std::shared_ptr<const sys::Fd> rootDir)
      : root_(std::move(root)), rootDir_(std::move(rootDir)) {}
  sys::Result<std::shared_ptr<const Dir>> dir(const std::vector<std::string>& names, bool make);
  // A walk to the first `count` of `names`, from the deepest of their
  // directories in the cache.
  sys::Result<sys::InRootWalk> walkTo(const std::vector<std::string>& names, size_t count, bool make);
  sys::Result<Place> lookup(const std::vector<std::string>& names, bool make);
  sys::Status removeAt(int dirFd, const std::string& name, const std::string& path);
  // The directory at `path` opened for reading, never through a link; an
  // empty Fd when it is not there.
  sys::Result<sys::Fd> openForAttrs(const std::string& path) const;
  class Clearing;

  sys::InRoot root_;
  std::shared_ptr<const sys::Fd> rootDir_;
  // Resolved directories by the text of their unresolved path; an entry's
  // walk goes on from the nearest of its directories found here. Removing a
  // directory or a link can change where such a path leads, so it empties
  // the cache.
  std::unordered_map<std::string, std::shared_ptr<const Dir>> cache_;
  std::map<std::string, DirAttrs> later_;
};

}  // namespace image
