// Mount points inside a stored image's root filesystem.
//
// An image comes from an outside archive and may hold symbolic links that
// point anywhere (etc -> /home/someone, a -> ../../..). A mount point is
// therefore resolved the way the sandbox will see it: every link, absolute or
// relative, is followed relative to the root filesystem, by this code, one
// component at a time. Each component is opened with openat2 on a descriptor
// of the root filesystem, confined to it (RESOLVE_IN_ROOT) and refusing any
// link on the way (RESOLVE_NO_SYMLINKS), and each missing one is created
// relative to its parent's descriptor without following a link. Nothing
// outside the root filesystem is ever created or changed.
//
// bwrap resolves destinations again, in a namespace where the host's root is
// visible, so a destination that passed through a link is handed to it
// already resolved: bwrap then meets no link of the image on its way.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "engine/internal.h"
#include "engine/spec.h"
#include "sys/format.h"
#include "sys/fs.h"
#include "sys/path.h"
#include "sys/text.h"

namespace engine {
namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

using Names = std::vector<std::string>;

void splitInto(std::string_view path, std::deque<std::string>* todo, bool front) {
  std::vector<std::string> parts;
  for (std::string_view part : sys::Split(path, '/'))
    if (!part.empty() && part != ".") parts.emplace_back(part);
  if (front)
    todo->insert(todo->begin(), parts.begin(), parts.end());
  else
    todo->insert(todo->end(), parts.begin(), parts.end());
}

std::string joinNames(const Names& names) {
  std::string p;
  for (const std::string& n : names) {
    if (!p.empty()) p.push_back('/');
    p.append(n);
  }
  return p;
}

// The root filesystem, held open for the whole preparation.
class Root {
 public:
  static sys::Result<Root> Open(std::string path) {
    sys::Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return sys::Fail(sys::PathError("open", path, errno));
    return Root(std::move(path), std::move(fd));
  }

  const std::string& path() const { return path_; }

  // The host path of a resolved path inside the root, for messages.
  std::string host(const Names& names) const {
    if (names.empty()) return path_;
    std::string h = path_;
    if (h.back() != '/') h.push_back('/');
    return h.append(joinNames(names));
  }

  // Opens a resolved path. The names hold no "..", and a link anywhere on the
  // way (one made meanwhile included) fails with ELOOP instead of being
  // followed. Sets errno on failure.
  sys::Fd open(const Names& names, std::uint64_t flags) const {
    std::string rel = names.empty() ? "." : joinNames(names);
    struct open_how how = {};
    how.flags = flags | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return sys::Fd(static_cast<int>(::syscall(SYS_openat2, fd_.get(), rel.c_str(), &how, sizeof how)));
  }

 private:
  Root(std::string path, sys::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  sys::Fd fd_;
};

sys::Result<std::string> readLink(int fd, const std::string& hostPath) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
    if (n < 0) return sys::Fail(sys::PathError("readlink", hostPath, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// What to make at a destination that is missing.
enum class Make { Nothing, Dir, File };

struct Resolution {
  bool exists = false;   // the destination, every link followed, is there
  bool viaLink = false;  // a link was followed on the way
  std::string dest;      // the resolved destination, absolute inside the root
};

// Walks `dest` inside the root as the kernel would inside the sandbox and,
// unless `make` is Nothing, creates what is missing on the way: directories,
// and at the end what `make` asks for. With Nothing every failure only means
// the destination is not there.
sys::Result<Resolution> resolve(const Root& root, std::string_view dest, Make make) {
  const bool lookup = make == Make::Nothing;
  Resolution r;
  Names done;  // resolved components, none of them a link
  std::deque<std::string> todo;
  splitInto(dest, &todo, false);
  int links = 0;

  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      // At the root, ".." is the root itself, as inside the sandbox.
      if (!done.empty()) done.pop_back();
      continue;
    }
    const bool last = todo.empty();
    done.push_back(name);
    for (int attempt = 0;; ++attempt) {
      sys::Fd fd = root.open(done, O_PATH | O_NOFOLLOW);
      if (!fd) {
        int err = errno;
        if (lookup) return r;
        // Something that keeps vanishing as soon as it is made is given up on.
        if (err != ENOENT || attempt > 8)
          return sys::Fail(sys::PathError(err == ENOTDIR ? "mkdir" : "open", root.host(done), err));
        Names parentNames(done.begin(), done.end() - 1);
        sys::Fd parent = root.open(parentNames, O_PATH | O_DIRECTORY);
        if (!parent) return sys::Fail(sys::PathError("open", root.host(parentNames), errno));
        if (last && make == Make::File) {
          sys::Fd file(
              ::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
          if (!file) {
            // Made meanwhile, by a concurrent run of the same image: look again.
            if (errno == EEXIST) continue;
            return sys::Fail(sys::PathError("open", root.host(done), errno));
          }
          if (::close(file.release()) != 0) return sys::Fail(sys::PathError("close", root.host(done), errno));
        } else if (::mkdirat(parent.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
          return sys::Fail(sys::PathError("mkdir", root.host(done), errno));
        }
        continue;  // look at what is there now
      }

      struct stat st;
      if (::fstat(fd.get(), &st) != 0) {
        if (lookup) return r;
        return sys::Fail(sys::PathError("stat", root.host(done), errno));
      }
      if (S_ISLNK(st.st_mode)) {
        if (++links > kMaxLinks) {
          if (lookup) return r;
          return sys::Fail(sys::PathError("open", root.host(done), ELOOP));
        }
        auto target = readLink(fd.get(), root.host(done));
        if (!target) {
          if (lookup) return r;
          return sys::Fail(target.error());
        }
        if (target->empty()) {
          if (lookup) return r;
          return sys::Fail(sys::PathError("mkdir", root.host(done), ENOENT));
        }
        done.pop_back();
        if ((*target)[0] == '/') done.clear();
        splitInto(*target, &todo, true);
        r.viaLink = true;
        break;
      }
      if (!last && !S_ISDIR(st.st_mode)) {
        if (lookup) return r;
        return sys::Fail(sys::PathError("mkdir", root.host(done), ENOTDIR));
      }
      break;
    }
  }
  r.exists = true;
  r.dest.assign(1, '/').append(joinNames(done));
  return r;
}

// The destination the vector carries: the text as written unless a link was
// followed.
std::string vectorDest(std::string_view asWritten, const Resolution& r) {
  return r.viaLink ? r.dest : std::string(asWritten);
}

sys::Result<std::string> ensureDir(const Root& root, std::string_view dest) {
  if (auto target = rootfsPath(root.path(), dest); !target) return sys::Fail(target.error());
  auto r = resolve(root, dest, Make::Dir);
  if (!r) return sys::Fail(r.error());
  return vectorDest(dest, *r);
}

sys::Result<std::string> ensureMount(const Root& root, const Mount& m) {
  if (auto target = rootfsPath(root.path(), m.Dest); !target) return sys::Fail(target.error());
  auto found = resolve(root, m.Dest, Make::Nothing);
  if (!found) return sys::Fail(found.error());
  // Whatever is there already is left alone; its kind and the source do not matter.
  if (found->exists) return vectorDest(m.Dest, *found);
  Make make = Make::Dir;
  if (m.Mode != MountTmpfs) {
    auto source = sys::Stat(m.Source);
    if (!source) return sys::Fail(sys::Errorf("bind source %s: %w", m.Source, source.error()));
    // Devices, sockets and pipes, like directories, get a directory.
    if (S_ISREG(source->st_mode)) make = Make::File;
  }
  auto made = resolve(root, m.Dest, make);
  if (!made) return sys::Fail(made.error());
  return vectorDest(m.Dest, *made);
}

}  // namespace

sys::Result<std::string> rootfsPath(std::string_view rootfs, std::string_view dest) {
  std::string root = sys::Clean(rootfs);
  std::string target = sys::Join({root, dest});
  std::string prefix = root.ends_with('/') ? root : root + "/";
  if (target == root || target.starts_with(prefix)) return target;
  return sys::Fail(sys::Format("bind destination escapes the rootfs: %s", dest));
}

sys::Result<Mountpoints> EnsureMountpoints(const RunSpec& spec) {
  auto root = Root::Open(sys::Clean(spec.RootFS));
  if (!root) return sys::Fail(root.error());
  Mountpoints points;
  for (size_t i = 0; i < kFixedMountpoints.size(); ++i) {
    auto dest = ensureDir(*root, kFixedMountpoints[i]);
    if (!dest) return sys::Fail(dest.error());
    points.fixed[i] = std::move(*dest);
  }
  points.mounts.reserve(spec.Mounts.size());
  for (const Mount& m : spec.Mounts) {
    auto dest = ensureMount(*root, m);
    if (!dest) return sys::Fail(dest.error());
    points.mounts.push_back(std::move(*dest));
  }
  return points;
}

}  // namespace engine
