/*
 * Walks a directory tree depth first with explicit stacks instead of recursion, so depth costs no
 * call stack. WalkTree takes the subdirectories Enter returns, opens and pushes them one at a
 * time, and calls Leave once Pop is back in the parent. On the way down DirStack closes
 * descriptors of levels far above; on the way up it reopens them through ".." and compares device
 * and inode.
 */
#include "sys/dirstack.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "sys/format.h"
#include "sys/quote.h"

namespace sys {
namespace {

// Levels this far above the deepest one give up their descriptors.
constexpr size_t maxHeldLevels = 64;

}  // namespace

DirStack::DirStack(std::string root, Fd fd) : root_(std::move(root)) { levels_.push_back({std::move(fd), "", 0, 0}); }

Status DirStack::Push(std::string name, Fd fd) {
  // After a deep subtree, the level this far up gave up its descriptor
  // already, and kept what Pop checks it by.
  if (levels_.size() >= maxHeldLevels && levels_[levels_.size() - maxHeldLevels + 1].fd) {
    // With 64 levels before the push, index 64 - 64 + 1 = 1 is closed, which leaves the root and
    // the 63 deepest levels open afterwards. Index 0 is never chosen, so the root keeps its
    // descriptor.
    Level& far = levels_[levels_.size() - maxHeldLevels + 1];
    struct stat st;
    if (::fstat(far.fd.get(), &st) != 0) return Fail(PathError("stat", Path(), errno));
    far.dev = st.st_dev;
    far.ino = st.st_ino;
    far.fd.reset();
  }
  levels_.push_back({std::move(fd), std::move(name), 0, 0});
  return {};
}

Status DirStack::Pop() {
  Level done = std::move(levels_.back());
  levels_.pop_back();
  Level& parent = levels_.back();
  if (parent.fd) return {};
  // The child's descriptor is still open in `done`, and ".." is resolved from it; that is why the
  // level is moved out before pop_back.
  parent.fd.reset(::openat(done.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!parent.fd || ::fstat(parent.fd.get(), &st) != 0) return Fail(PathError("open", Path(), errno));
  if (st.st_dev != parent.dev || st.st_ino != parent.ino)
    return Fail(Errorf("%s was moved while its tree was walked", QuoteIfNeeded(Path())));
  return {};
}

std::string DirStack::Path(std::string_view leaf) const {
  std::string path = root_;
  for (size_t i = 1; i < levels_.size(); ++i) path.append("/").append(levels_[i].name);
  if (!leaf.empty()) path.append("/").append(leaf);
  return path;
}

Result<Fd> TreeVisitor::Open(const DirStack& levels, const std::string& name) {
  Fd fd(::openat(levels.Top(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", levels.Path(name), errno));
  return fd;
}

Status TreeVisitor::Leave(const DirStack&, const std::string&) { return {}; }

Status WalkTree(DirStack& levels, TreeVisitor& visitor) {
  // The subdirectories of each level still to go into, the next one last.
  std::vector<std::vector<std::string>> pending;
  for (;;) {
    auto subdirs = visitor.Enter(levels);
    if (!subdirs) return Fail(subdirs.error());
    // Names are taken from the back, so reversing keeps the visitor's order.
    std::reverse(subdirs->begin(), subdirs->end());
    pending.push_back(std::move(*subdirs));
    for (;;) {
      if (pending.back().empty()) {
        // `pending` holds one list per level walked. When the starting directory's list runs out
        // the walk ends, without Pop or Leave for that directory.
        pending.pop_back();
        if (pending.empty()) return {};
        // A copy, because Pop destroys the level that owns the name.
        const std::string name = levels.Name();
        if (auto up = levels.Pop(); !up) return up;
        if (auto left = visitor.Leave(levels, name); !left) return left;
        continue;
      }
      std::string name = std::move(pending.back().back());
      pending.back().pop_back();
      auto fd = visitor.Open(levels, name);
      if (!fd) return Fail(fd.error());
      if (!*fd) continue;
      if (auto in = levels.Push(std::move(name), std::move(*fd)); !in) return in;
      break;
    }
  }
}

}  // namespace sys
