/*
 * Reads and writes the record of the layers an image was built from, and opens, marks and sweeps
 * the caller's area of the pool. SharedArea::Open returns the area locked shared for Load and Read
 * and unlocked for Sweep; Release then tries for the exclusive lock and sweeps. Marks are empty
 * files, so a sweep that is owed outlives the process that owed it, and sweep() deletes them only
 * once image::SweepShared has succeeded. Which layers must stay is worked out anew each time from
 * the layers files of the images.
 */
#include "store/shared.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>

#include "store/internal.h"
#include "store/names.h"
#include "store/store.h"
#include "sys/dirreader.h"
#include "sys/format.h"
#include "sys/fs.h"
#include "sys/path.h"

namespace store {
namespace {

constexpr std::string_view poolDir = "pool";
constexpr std::string_view dueMark = "due~";
constexpr std::string_view loadingMark = "loading~";
// The layers file lists a few hundred layers at most.
constexpr std::size_t maxLayersFile = 1 << 20;

std::string ownUid() { return std::to_string(::geteuid()); }

// A new empty file `prefix` + a unique suffix in `dir`; its name, empty when
// none could be made.
std::string mark(int dir, const std::string& prefix) {
  // Only a name that is already taken is worth another suffix; any other error ends the loop at
  // once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name = prefix + uniqueSuffix();
    sys::Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, storeFileMode));
    if (fd) return name;
    if (errno != EEXIST) break;
  }
  return "";
}

std::vector<std::string> namesStartingWith(int dir, const std::string& prefix) {
  std::vector<std::string> names;
  // Opening "." afresh gives each listing its own read position, so sweep() can list the same area
  // twice through one descriptor.
  sys::Fd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return names;
  sys::DirReader reader(fd.get());
  sys::DirEntryRef e;
  while (reader.Next(&e))
    if (e.name.starts_with(prefix)) names.emplace_back(e.name);
  return names;
}

}  // namespace

std::string encodeImageLayers(const ImageLayers& layers) {
  nlohmann::ordered_json doc = {{"pool", layers.pool}, {"layers", nlohmann::ordered_json::array()}};
  for (const image::LayerUsed& l : layers.layers) {
    nlohmann::ordered_json entry = {{"digest", l.digest}, {"size", l.size}, {"kept", l.kept}};
    if (!l.archive.empty()) entry["archive"] = l.archive;
    doc["layers"].push_back(std::move(entry));
  }
  return doc.dump(2) + "\n";
}

sys::Result<ImageLayers> readImageLayers(const std::string& dir) {
  sys::Fd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return ImageLayers{};
    return sys::Fail(sys::PathError("open", dir, errno));
  }
  return readImageLayers(fd.get(), dir);
}

sys::Result<ImageLayers> readImageLayers(int dirFd, const std::string& dir) {
  auto read = sys::ReadRegularFileAt(dirFd, std::string(layersFile), sys::Join({dir, layersFile}), maxLayersFile);
  if (!read && read.error().Is(ENOENT)) return ImageLayers{};
  if (!read) return sys::Fail(read.error());
  const std::string& text = *read;
  // With exceptions off, malformed JSON yields a discarded value, which is no object, so it reads
  // like a missing file: no pool, no layers.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  ImageLayers out;
  if (!doc.is_object() || !doc.contains("pool") || !doc["pool"].is_string() || !doc.contains("layers") ||
      !doc["layers"].is_array())
    return ImageLayers{};
  out.pool = doc["pool"].get<std::string>();
  for (const auto& l : doc["layers"]) {
    // An entry that is no object is dropped; one with a missing or mistyped field is still added,
    // with that field at its default.
    if (!l.is_object()) continue;
    image::LayerUsed used;
    if (l.contains("digest") && l["digest"].is_string()) used.digest = l["digest"].get<std::string>();
    if (l.contains("size") && l["size"].is_number_integer()) used.size = l["size"].get<std::int64_t>();
    if (l.contains("kept") && l["kept"].is_boolean()) used.kept = l["kept"].get<bool>();
    if (l.contains("archive") && l["archive"].is_string()) used.archive = l["archive"].get<std::string>();
    out.layers.push_back(std::move(used));
  }
  return out;
}

// Failure is no error here: the result then holds no descriptors, sharing() gives -1, and
// LoadDone, Due and Release do nothing.
SharedArea SharedArea::Open(const std::string& root, Use use) {
  const bool forLoad = use == Use::Load;
  const std::string pool = sys::Join({root, poolDir});
  if (forLoad && !sys::MkdirAll(pool, storeDirMode)) return SharedArea(root, sys::Fd(), sys::Fd());
  sys::Fd poolFd(::open(pool.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!poolFd) return SharedArea(root, sys::Fd(), sys::Fd());
  const std::string uid = ownUid();
  // Never the group's to write, whatever the umask: its files are this
  // user's own, in every image they are linked into.
  if (forLoad) (void)::mkdirat(poolFd.get(), uid.c_str(), 0755);
  sys::Fd area(::openat(poolFd.get(), uid.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  // Judged on the open descriptor, so what was checked is what gets used. Mode 0755 passes, 0775
  // does not.
  if (!area || ::fstat(area.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return SharedArea(root, sys::Fd(), sys::Fd());
  sys::Fd lock(::openat(area.get(), "lock", O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, storeFileMode));
  if (!lock) return SharedArea(root, sys::Fd(), sys::Fd());
  SharedArea shared(root, std::move(area), std::move(lock));
  // Waits for a sweep in progress to end. Use::Sweep takes no lock here, since sweep() asks for
  // the exclusive one itself.
  if (use != Use::Sweep && flockRetrying(shared.lock_.get(), LOCK_SH) != 0)
    return SharedArea(root, sys::Fd(), sys::Fd());
  // The marker must come after the shared lock: sweep() deletes loading marks under the exclusive
  // one, and could otherwise take this one too.
  if (forLoad) {
    // Whatever the load pools before it publishes is swept should it never do.
    shared.marker_ = mark(shared.area_.get(), std::string(loadingMark));
    if (shared.marker_.empty()) return SharedArea(root, sys::Fd(), sys::Fd());
  }
  return shared;
}

SharedArea::~SharedArea() = default;

std::string SharedArea::uid() const { return ownUid(); }

// Belongs before Release, which would otherwise find the marker and sweep as after a load that
// failed.
void SharedArea::LoadDone() {
  if (!area_ || marker_.empty()) return;
  (void)::unlinkat(area_.get(), marker_.c_str(), 0);
  marker_.clear();
}

void SharedArea::Due() {
  if (area_) (void)mark(area_.get(), std::string(dueMark));
}

// Only the lock is closed: area_ stays open, but nothing holds off other sweeps any more.
void SharedArea::Release(const Store& store) {
  if (!area_) return;
  (void)sweep(store);
  lock_.reset();
}

// True when nothing was due or the sweep succeeded; on false the marks stay for a later command.
bool SharedArea::sweep(const Store& store) {
  // Turning a shared flock into an exclusive one is not atomic: when this fails, the shared lock
  // may be gone as well.
  if (flockRetrying(lock_.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Listed before the images are read, and only these names are deleted below, so a mark added
  // meanwhile stays due.
  std::vector<std::string> own = namesStartingWith(area_.get(), std::string(dueMark));
  for (auto& name : namesStartingWith(area_.get(), std::string(loadingMark))) own.push_back(std::move(name));
  std::vector<std::string> told;
  sys::Fd pool(::open(sys::Join({root_, poolDir}).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The closing "~" keeps user IDs apart: "due~100~" does not match a mark for 1000.
  if (pool) told = namesStartingWith(pool.get(), std::string(dueMark) + uid() + "~");
  if (own.empty() && told.empty()) return true;

  // What the images keep: every layer that an image of this user's area
  // lists. One that cannot be read could hold anything: no sweep then.
  std::vector<image::LayerUsed> live;
  auto images = openImagesDir(store.Root);
  // Without an images directory live stays empty, so no layer counts as in use.
  if (!images && !images.error().Is(ENOENT)) return false;
  if (images) {
    auto entries = sys::ReadDirAt(images->fd.get(), ".", images->path);
    if (!entries) return false;
    for (const sys::DirEntry& e : *entries) {
      if (e.type != DT_DIR || !validName(e.name)) continue;
      sys::Fd dir(::openat(images->fd.get(), e.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dir) {
        // An image that went, or gave way to something else, since the listing keeps nothing.
        if (errno == ENOENT || errno == ENOTDIR) continue;
        return false;
      }
      auto layers = readImageLayers(dir.get(), images->at(e.name));
      if (!layers) {
        if (layers.error().Is(ENOENT) || layers.error().Is(ENOTDIR)) continue;
        return false;
      }
      // Also passes over images that record no pool.
      if (layers->pool != uid()) continue;
      live.insert(live.end(), layers->layers.begin(), layers->layers.end());
    }
  }
  if (!image::SweepShared(sharing(), live)) return false;
  for (const std::string& name : own) (void)::unlinkat(area_.get(), name.c_str(), 0);
  for (const std::string& name : told) (void)::unlinkat(pool.get(), name.c_str(), 0);
  return true;
}

// The mark goes beside the areas, because an area is writable by its owner alone. Best effort: a
// failure is not reported.
void TellDue(const std::string& root, const std::string& uid) {
  sys::Fd pool(::open(sys::Join({root, poolDir}).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (pool) (void)mark(pool.get(), std::string(dueMark) + uid + "~");
}

}  // namespace store
