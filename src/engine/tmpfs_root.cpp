// A sandbox root that bwrap builds on a tmpfs, for an image the user may not
// write: the image's top-level entries are bound there read-only and its
// top-level links made again as links, so that bwrap can make new mount
// points at the top of the sandbox without touching the image.
//
// Each entry is opened here, without following a link, and bwrap binds the
// descriptor: an entry that is swapped for a link after we looked at it can
// never make bwrap bind something else of the host. The destinations were
// judged in the image before (mountpoints.cpp) and are handed to bwrap
// without the image's links; a top-level link that shows up in the listing
// where one of them passes was made since, and bwrap would follow it in its
// namespace, so the run is refused.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "engine/internal.h"
#include "sys/dirreader.h"
#include "sys/format.h"
#include "sys/names.h"

namespace engine {
namespace {

// The top-level names that bwrap passes on its way to `dest`: the first
// one, and each one that ".." leads back to the top before.
std::vector<std::string> topNamesOnTheWay(std::string_view dest) {
  std::vector<std::string> names;
  size_t depth = 0;
  for (std::string& name : sys::SplitNames(dest)) {
    if (name == "..") {
      if (depth > 0) --depth;
      continue;
    }
    if (depth++ == 0) names.push_back(std::move(name));
  }
  return names;
}

// The directories that one of the fixed mounts lands right on: bwrap makes
// them on the tmpfs, and the image's own would only be covered.
std::set<std::string> coveredByFixedMounts(const Mountpoints& points) {
  std::set<std::string> covered;
  for (const std::string& dest : points.fixed) {
    sys::PathNames names = sys::SplitNames(dest);
    if (names.size() == 1 && names[0] != "..") covered.insert(names[0]);
  }
  return covered;
}

}  // namespace

sys::Result<std::vector<TopEntry>> topEntries(const sys::InRoot& root, const Mountpoints& points) {
  sys::Fd dir = root.OpenResolved({}, O_RDONLY | O_DIRECTORY);
  if (!dir) return sys::Fail(sys::PathError("open", root.Path(), errno));
  const std::set<std::string> covered = coveredByFixedMounts(points);
  std::set<std::string> links;
  std::vector<TopEntry> entries;
  sys::DirReader reader(dir.get());
  sys::DirEntryRef e;
  int next = firstTopEntryFd;
  while (reader.Next(&e)) {
    if (e.type == DT_DIR && covered.contains(std::string(e.name))) continue;
    if (entries.size() == maxTopEntries)
      return sys::Fail(sys::Format(
          "the image has more than %d entries at its top, too many to run it from a store that is not writable",
          static_cast<std::int64_t>(maxTopEntries)));
    TopEntry entry{std::string(e.name), {}, {}, -1};
    const std::string host = root.HostPath({entry.name});
    entry.fd = root.OpenResolved({entry.name}, O_PATH | O_NOFOLLOW);
    struct stat st;
    if (!entry.fd || ::fstat(entry.fd.get(), &st) != 0) return sys::Fail(sys::PathError("open", host, errno));
    if (S_ISLNK(st.st_mode)) {
      auto target = sys::ReadLinkFd(entry.fd.get(), host);
      if (!target) return sys::Fail(target.error());
      entry.link = std::move(*target);
      entry.fd.reset();
      links.insert(entry.name);
    } else if (S_ISDIR(st.st_mode) && covered.contains(entry.name)) {
      // It became a directory after the listing told its type.
      continue;
    } else {
      entry.as = next++;
    }
    entries.push_back(std::move(entry));
  }
  if (auto failed = reader.Failure(root.Path())) return sys::Fail(*failed);

  std::vector<std::string_view> dests(points.fixed.begin(), points.fixed.end());
  for (const Mount& m : points.mounts) dests.push_back(m.Dest);
  for (std::string_view dest : dests)
    for (const std::string& name : topNamesOnTheWay(dest))
      if (links.contains(name)) return sys::Fail(sys::PathError("open", root.HostPath({name}), ELOOP));
  return entries;
}

}  // namespace engine
