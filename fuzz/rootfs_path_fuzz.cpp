// rootfsPath: whatever the destination, an accepted target is the root
// filesystem itself or lies below it, is clean, and is the root joined with
// the destination; a refused one names the destination as written. A
// destination without ".." elements can never be refused.
#include <string>
#include <vector>

#include "engine/internal.h"
#include "fuzz_util.h"
#include "sys/path.h"

namespace {

bool hasDotDot(std::string_view p) {
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    if (p.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

void check(const std::string& rootfs, const std::string& dest) {
  auto target = engine::rootfsPath(rootfs, dest);
  const std::string root = sys::Clean(rootfs);
  if (!target) {
    fuzz::check(target.error().Message() == "bind destination escapes the rootfs: " + dest, "wrong message",
                target.error().Message());
    // Run only asks for an absolute root (Argv refuses anything else); a
    // relative one is refused whenever the join leaves its text.
    if (root[0] == '/') fuzz::check(hasDotDot(dest), "a destination without .. was refused", dest);
    return;
  }
  const std::string& t = *target;
  const std::string prefix = root == "/" ? root : root + "/";
  fuzz::check(t == root || t.starts_with(prefix), "an accepted target is outside the root", t);
  fuzz::check(sys::Clean(t) == t, "the target is not clean", t);
  fuzz::check(t == sys::Join({root, dest}), "the target is not the root joined with the destination", t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> parts = fuzz::splitNul(fuzz::bytes(data, size), 2);
  if (parts.size() < 2) parts.insert(parts.begin(), "/data/img/rootfs");
  check(parts[0], parts[1]);
  check("/" + parts[0], "/" + parts[1]);
  return 0;
}
