#include "image/devices.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "sys/dirreader.h"
#include "sys/dirstack.h"
#include "sys/fd.h"
#include "sys/format.h"

namespace image {
namespace {

// The walk runs on every root import, so it asks the file system for no more
// than the directory listings: their entry types tell devices and
// directories apart; only a file system that does not report types costs a
// status query per entry.
class DeviceRemoval : public sys::TreeVisitor {
 public:
  // Removes the device nodes of the deepest level and returns its
  // subdirectories.
  sys::Result<std::vector<std::string>> Enter(const sys::DirStack& levels) override {
    const int fd = levels.Top();
    std::vector<std::string> subdirs;
    sys::DirReader reader(fd);
    sys::DirEntryRef e;
    while (reader.Next(&e)) {
      // The name is the record's, which ends in a NUL.
      const char* name = e.name.data();
      if (e.type == DT_DIR) {
        subdirs.emplace_back(name);
      } else if ((e.type == DT_CHR || e.type == DT_BLK) && ::unlinkat(fd, name, 0) != 0) {
        return sys::Fail(sys::PathError("unlinkat", levels.Path(name), errno));
      }
    }
    if (auto failed = reader.Failure(levels.Path())) return sys::Fail(*failed);
    return subdirs;
  }
};

}  // namespace

sys::Status removeDeviceNodes(int rootFd, const std::string& root) {
  sys::Fd top(::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return sys::Fail(sys::PathError("open", root, errno));
  sys::DirStack levels(root, std::move(top));
  DeviceRemoval removal;
  return sys::WalkTree(levels, removal);
}

}  // namespace image
