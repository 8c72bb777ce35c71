// The directories of a depth-first walk, from its root down to the one it is
// in, for walks over trees that came out of an archive: those can be deeper
// than PATH_MAX and than the descriptor limit.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"
#include "sys/fd.h"

namespace sys {

class DirStack {
 public:
  // `root` is the walk's root directory, already open; its path is only for
  // messages.
  DirStack(std::string root, Fd fd);

  // Goes down into `name`, a directory of the deepest level opened by the
  // caller. Only the deepest levels (and the root) keep their descriptors.
  Status Push(std::string name, Fd fd);
  // Goes back up. A level whose descriptor was given up is opened again
  // through "..", and must be the same directory as before:
  // "open PATH: REASON", or "PATH was moved while its tree was walked".
  Status Pop();

  bool AtRoot() const { return levels_.size() == 1; }
  // The deepest level's descriptor and name (empty for the root).
  int Top() const { return levels_.back().fd.get(); }
  const std::string& Name() const { return levels_.back().name; }
  // The path of the deepest level, or of its entry `leaf`, for messages.
  std::string Path(std::string_view leaf = {}) const;

 private:
  struct Level {
    Fd fd;  // empty while given up
    std::string name;
    dev_t dev = 0;  // to know the directory again once it is opened again
    ino_t ino = 0;
  };
  std::string root_;
  std::vector<Level> levels_;
};

// What a walk over a tree does in each directory.
class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // In the directory on top of `levels`, once: what to do there, and the
  // names of its subdirectories to go into afterwards.
  virtual Result<std::vector<std::string>> Enter(const DirStack& levels) = 0;
  // Opens the subdirectory `name` of the directory on top of `levels` for
  // reading, never through a link; an empty Fd passes it over. By default
  // any failure fails the walk: "open PATH: REASON".
  virtual Result<Fd> Open(const DirStack& levels, const std::string& name);
  // Once the subdirectory `name` is done, with all below it; `levels` is
  // back in its parent.
  virtual Status Leave(const DirStack& levels, const std::string& name);
};

// Walks depth first from the directory on top of `levels`, holding no more
// descriptors than DirStack does, however deep the tree.
Status WalkTree(DirStack& levels, TreeVisitor& visitor);

}  // namespace sys
