#include "sys/dirstack.h"

#include <fcntl.h>
#include <sys/stat.h>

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
    level& far = levels_[levels_.size() - maxHeldLevels + 1];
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
  level done = std::move(levels_.back());
  levels_.pop_back();
  level& parent = levels_.back();
  if (parent.fd) return {};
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

}  // namespace sys
