#include "store/store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "store/internal.h"
#include "store/names.h"
#include "sys/env.h"
#include "sys/format.h"
#include "sys/fs.h"
#include "sys/path.h"
#include "sys/text.h"
#include "sys/unicode.h"

namespace store {

namespace {

// The store at `root` ($KESTRUNE_HOME, or $HOME/.kestrune). An absolute
// root is kept as it is; a relative one is made absolute here, once, because
// the sandbox needs an absolute root filesystem and the store's messages
// should name the place that was used.
sys::Result<Store> storeAt(const std::string& root) {
  if (root.starts_with('/')) return Store{root};
  auto abs = sys::Abs(root);
  if (!abs) return sys::Fail(sys::Errorf("cannot resolve the store root: %w", abs.error()));
  return Store{*abs};
}

}  // namespace

sys::Result<Store> Default() {
  if (std::string home = sys::Getenv("KESTRUNE_HOME"); !home.empty()) return storeAt(home);
  std::string home = sys::Getenv("HOME");
  if (home.empty())
    return sys::Fail(sys::Errorf("cannot resolve the store root: %w", sys::Error("$HOME is not defined")));
  return storeAt(sys::Join({home, ".kestrune"}));
}

std::string Store::imageDir(std::string_view name) const { return sys::Join({Root, "images", name}); }

sys::Result<std::string> Store::RootFS(std::string_view name) const {
  const NameCheck check = checkName(name);
  if (check == NameCheck::BadCharacters) return sys::Fail(sys::Errorf("invalid image name: %q", name));
  // A reserved name is never an image, whatever is there: NAME.tmp holds the
  // half-unpacked tree of an import in progress.
  std::string path = sys::Join({imageDir(name), "rootfs"});
  struct stat st;
  if (check == NameCheck::Valid && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path;
  return sys::Fail(sys::Errorf("no such image: %s (load it with: kestrune load -i ARCHIVE --name %s)", name, name));
}

sys::Result<std::vector<std::string>> Store::List() const {
  // Read from the directory judged, whatever its name leads to meanwhile.
  auto images = openImagesDir(Root);
  if (!images) {
    if (images.error().Is(ENOENT)) return std::vector<std::string>{};
    return sys::Fail(images.error());
  }
  auto entries = sys::ReadDirAt(images->fd.get(), ".", images->path);
  if (!entries) return sys::Fail(entries.error());
  std::vector<std::string> names;
  for (auto& e : *entries) {
    if (e.type != DT_DIR || !validName(e.name)) continue;
    names.push_back(std::move(e.name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace store
