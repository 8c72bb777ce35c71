// The user's own store and the further stores of $KESTRUNE_STORES: where a
// name is looked up, listed and removed.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "store/names.h"
#include "store/store.h"
#include "sys/env.h"
#include "sys/format.h"
#include "sys/path.h"
#include "sys/text.h"

namespace store {
namespace {

// Whether anything stands at the (valid) image name in `s`: in the user's
// own store even a damaged image or a stray file is theirs to remove.
bool standsAt(const Store& s, std::string_view name) {
  struct stat st;
  return ::lstat(s.imageDir(name).c_str(), &st) == 0;
}

}  // namespace

sys::Result<Stores> DefaultStores() {
  auto own = Default();
  if (!own) return sys::Fail(own.error());
  Stores all{*own, {}};
  const std::string further = sys::Getenv("KESTRUNE_STORES");
  for (std::string_view entry : sys::Split(further, ':')) {
    if (entry.empty()) continue;
    std::string root(entry);
    if (!root.starts_with('/')) {
      auto abs = sys::Abs(root);
      if (!abs) return sys::Fail(sys::Errorf("cannot resolve the store %s of KESTRUNE_STORES: %w", root, abs.error()));
      root = *abs;
    }
    const std::string clean = sys::Clean(root);
    auto same = [&](const Store& s) { return sys::Clean(s.Root) == clean; };
    if (same(all.Own) || std::ranges::any_of(all.Further, same)) continue;
    all.Further.push_back(Store{root});
  }
  return all;
}

const Store& Stores::Holding(std::string_view name) const {
  if (!validName(name) || Own.RootFS(name)) return Own;
  for (const Store& s : Further)
    if (s.RootFS(name)) return s;
  return Own;
}

sys::Result<std::vector<std::string>> Stores::List() const {
  auto names = Own.List();
  if (!names) return names;
  for (const Store& s : Further) {
    auto more = s.List();
    if (!more) return sys::Fail(sys::Errorf("store %s of KESTRUNE_STORES: %w", s.Root, more.error()));
    names->insert(names->end(), more->begin(), more->end());
  }
  std::sort(names->begin(), names->end());
  names->erase(std::unique(names->begin(), names->end()), names->end());
  return names;
}

sys::Status Stores::Remove(std::string_view name) const {
  const Store& s = validName(name) && standsAt(Own, name) ? Own : Holding(name);
  auto removed = s.Remove(name);
  if (removed || &s == &Own) return removed;
  if (removed.error().Is(EACCES) || removed.error().Is(EPERM) || removed.error().Is(EROFS))
    return sys::Fail(sys::Errorf("image %q is in the store %s (KESTRUNE_STORES), which you may not change: %w", name,
                                 s.Root, removed.error()));
  return removed;
}

}  // namespace store
