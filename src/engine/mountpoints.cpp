// Mount points inside a stored image's root filesystem.
//
// An image comes from an outside archive and may hold symbolic links that
// point anywhere. Every destination is first judged the way bwrap will meet
// it (sandbox_tree.h), all of them before anything is made, so a refused run
// leaves the image as it was. Then each missing mount point that lies in the
// image itself is created there, inside the root filesystem (sys/inroot.h);
// nothing outside it is ever created or changed. An image the user may not
// write (a store others keep, a read-only file system) can still take new
// mount points at its top: the sandbox's root is then a tmpfs that holds
// the image's top-level entries (tmpfs_root.cpp), and bwrap makes them there.
// A writable root (writable_root.cpp) is an overlay on the image, and bwrap
// makes every mount point the image lacks in it: nothing is made here.
//
// bwrap resolves destinations again, in a namespace where the host's root is
// visible, so a destination that passed through a link is handed to it
// already resolved: bwrap then meets no link of the image on its way.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "engine/internal.h"
#include "engine/sandbox_tree.h"
#include "sys/format.h"
#include "sys/fs.h"
#include "sys/inroot.h"
#include "sys/path.h"

namespace engine {
namespace {

// One destination of the preparation, planned before anything is made.
struct Step {
  const Mount* mount = nullptr;        // the run's mount; none for a fixed one
  sys::PathNames at;                   // where bwrap mounts, resolved
  std::string vectorDest;              // what the vector carries
  std::vector<sys::PathNames> dirs;    // directories to create in the image on the way
  std::optional<sys::MakeAtEnd> make;  // what to create at `at` in the image, which lacks it
  bool inImage = false;                // `at` lies in the image, under no other mount
  std::optional<sys::Error> error;     // reported when the preparation reaches this step

  // A link to be made at `at`, whose target is the mount's Source.
  bool link() const { return mount && mount->Mode == MountMode::Symlink; }
};

// Where bwrap mounts the image, in front of every destination.
constexpr std::string_view newRootPrefix = "/newroot";

// The fixed mounts, in the base vector's order, and what each puts in the tree.
constexpr std::array<Cover, 4> fixedCovers = {Cover::Proc, Cover::Dev, Cover::Empty, Cover::Empty};

// Plans `dest`, to be made as `make` says when the image lacks it. An error
// ends the preparation at this step; a refusal (the Result's error) ends it
// before anything is made.
sys::Result<Step> plan(const SandboxTree& tree, const sys::InRoot& root, std::string_view dest,
                       const sys::Result<sys::MakeAtEnd>& make, const Mount* mount) {
  Step step;
  step.mount = mount;
  const bool link = step.link();
  if (auto target = rootfsPath(root.Path(), dest); !target) {
    step.error = target.error();
    return step;
  }
  auto resolved = link ? tree.ResolveLink(dest) : tree.Resolve(dest);
  if (!resolved) {
    step.error = resolved.error();
    return step;
  }
  const Destination& found = *resolved;
  if (found.refused) return sys::Fail(*found.refused);
  // bwrap would make it on the host.
  if (link && found.onHost)
    return sys::Fail(sys::Format("the link %s would lie in a bound host directory, where nothing is made", dest));
  step.at = found.where.names;
  step.inImage = found.inImage;
  step.dirs = found.missingDirs;
  // The text as written unless a link was followed.
  step.vectorDest = found.where.viaLink || link ? found.where.path : std::string(dest);
  // bwrap names every destination in one path below its new root, which
  // the kernel takes only up to PATH_MAX: one longer than that is refused
  // here, before anything is made, rather than by bwrap half-way.
  if (newRootPrefix.size() + step.vectorDest.size() >= PATH_MAX) {
    step.error = sys::PathError("open", root.HostPath(step.at), ENAMETOOLONG);
    return step;
  }
  // Whatever is there already is left alone, and whatever lies below another
  // mount is bwrap's to make.
  if (!found.inImage || found.where.existed) return step;
  if (!make)
    step.error = make.error();
  else
    step.make = *make;
  return step;
}

// The working directory `workdir`, resolved, when it lies below a tmpfs of
// the finished tree: bwrap mounts that empty, so the directory is made there
// on every run. One in the image, or in a host directory, is never made.
std::optional<std::string> inTmpfs(const SandboxTree& tree, std::string_view workdir) {
  if (workdir.empty()) return std::nullopt;
  auto found = tree.Resolve(workdir);
  if (!found || found->refused || !found->belowEmpty) return std::nullopt;
  return found->where.path;
}

bool trusted(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

// The first directory of the image that bwrap walks through to `at` and that
// someone other than the caller or root may change: one they own, or one
// whose mode lets others write, unless the sticky bit keeps the entry on the
// way (the caller's or root's) from them. Directories still to be made are
// the caller's.
std::optional<Changeable> changeableOnTheWay(const SandboxTree& tree, const sys::InRoot& root,
                                             const sys::PathNames& at) {
  for (size_t depth = 0; depth < at.size(); ++depth) {
    const sys::PathNames dir(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(depth));
    // Below a mount bwrap makes, nothing more of the image is on the way.
    if (!tree.InImage(dir)) return std::nullopt;
    sys::Fd fd = root.OpenResolved(dir, O_PATH | O_DIRECTORY);
    struct stat st, entry;
    if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
    const bool entryKept = (st.st_mode & S_ISVTX) != 0 &&
                           ::fstatat(fd.get(), at[depth].c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && trusted(entry);
    std::string who;
    if (!trusted(st))
      who = sys::Format("uid %d", static_cast<std::int64_t>(st.st_uid));
    else if ((st.st_mode & S_IWOTH) != 0 && !entryKept)
      who = "any user";
    else if ((st.st_mode & S_IWGRP) != 0 && !entryKept)
      who = sys::Format("its group (gid %d)", static_cast<std::int64_t>(st.st_gid));
    if (!who.empty()) return Changeable{root.HostPath(dir), std::move(who)};
  }
  return std::nullopt;
}

// Judges every destination in the order bwrap mounts them, each in the tree
// the mounts before it make; with all of them judged, the working directory.
// `changeable` gets the first Changeable directory on the way to any.
sys::Result<std::vector<Step>> planAll(const sys::InRoot& root, const RunSpec& spec,
                                       std::optional<std::string>* workdir, std::optional<Changeable>* changeable) {
  SandboxTree tree(root);
  std::vector<Step> steps;
  auto add = [&](std::string_view dest, const sys::Result<sys::MakeAtEnd>& make, Cover cover,
                 const Mount* mount) -> sys::Result<bool> {
    auto step = plan(tree, root, dest, make, mount);
    if (!step) return sys::Fail(step.error());
    steps.push_back(std::move(*step));
    if (steps.back().error) return false;
    if (!*changeable) *changeable = changeableOnTheWay(tree, root, steps.back().at);
    tree.Place(steps.back().at, cover, mount ? mount->Source : "");
    return true;
  };
  for (size_t i = 0; i < fixedMountpoints.size(); ++i) {
    auto more = add(fixedMountpoints[i], sys::MakeAtEnd::Directory, fixedCovers[i], nullptr);
    if (!more) return sys::Fail(more.error());
    if (!*more) return steps;
  }
  for (const Mount& m : spec.Mounts) {
    sys::Result<sys::MakeAtEnd> make = sys::MakeAtEnd::Directory;
    Cover cover = Cover::Empty;
    if (m.Mode == MountMode::Symlink) {
      make = sys::MakeAtEnd::EmptyFile;
      cover = Cover::Link;
    } else if (m.Mode != MountMode::Tmpfs) {
      // Only a directory gets a directory; a file, device, socket or pipe
      // gets an empty file, as bwrap itself would make.
      auto source = sys::Stat(m.Source);
      const bool dir = source && S_ISDIR(source->st_mode);
      if (!source)
        make = sys::Fail(sys::Errorf("bind source %s: %w", m.Source, source.error()));
      else
        make = dir ? sys::MakeAtEnd::Directory : sys::MakeAtEnd::EmptyFile;
      cover = dir ? Cover::HostDir : Cover::Opaque;
    }
    auto more = add(m.Dest, make, cover, &m);
    if (!more) return sys::Fail(more.error());
    if (!*more) return steps;
  }
  *workdir = inTmpfs(tree, spec.Workdir);
  return steps;
}

// Makes what a step planned. The path was judged without a link on it; a
// link that appeared since is not followed.
sys::Status create(const sys::InRoot& root, const sys::PathNames& names, sys::MakeAtEnd make) {
  auto made = sys::CreateInRoot(root, sys::RootedPath(names), make);
  if (!made) return sys::Fail(made.error());
  if (made->viaLink) return sys::Fail(sys::PathError("open", root.HostPath(names), ELOOP));
  return {};
}

// Makes the link `names` in its directory, which was judged and made
// without a link on the way; one made meanwhile is taken as found.
sys::Status makeLink(const sys::InRoot& root, const sys::PathNames& names, const std::string& target) {
  const sys::PathNames parent(names.begin(), names.end() - 1);
  sys::Fd dir;
  if (!parent.empty()) {
    dir = root.OpenResolved(parent, O_PATH | O_DIRECTORY);
    if (!dir) return sys::Fail(sys::PathError("open", root.HostPath(parent), errno));
  }
  if (::symlinkat(target.c_str(), parent.empty() ? root.Dir() : dir.get(), names.back().c_str()) != 0 &&
      errno != EEXIST)
    return sys::Fail(sys::PathError("symlink", root.HostPath(names), errno));
  return {};
}

sys::Status makeStep(const sys::InRoot& root, const Step& step) {
  for (const sys::PathNames& dir : step.dirs)
    if (auto made = create(root, dir, sys::MakeAtEnd::Directory); !made) return made;
  if (step.make && step.link()) return makeLink(root, step.at, step.mount->Source);
  if (step.make) return create(root, step.at, *step.make);
  return {};
}

// A mount point the image lacks that bwrap can make on a tmpfs root instead.
bool atTop(const Step& step) { return step.make && step.dirs.empty() && step.at.size() == 1; }

// The user may not write the image: a store that others keep, or one on a
// read-only file system.
bool notWritable(const sys::Error& e) { return e.Is(EACCES) || e.Is(EROFS); }

// What a mount point that could not be made, and not on a tmpfs root
// either, fails the run with: below the top of an image the user may not
// write, the error says so.
sys::Error refusal(const sys::InRoot& root, const sys::Error& e) {
  if (!notWritable(e) || ::faccessat(root.Dir(), "", W_OK, AT_EMPTY_PATH) == 0) return e;
  return sys::Errorf("%w (the store is not writable: new mount points can only be made at the top of the image)", e);
}

// Puts what bwrap mounts for `step` into `points`, `made` telling whether
// what the step planned was made in the image here.
void place(Mountpoints& points, size_t i, const Step& step, bool made) {
  if (!step.mount) {
    points.fixed[i] = step.vectorDest;
    return;
  }
  Mount m{step.mount->Mode, step.mount->Source, step.vectorDest};
  // A link that the image has, or that was made in it, needs nothing of bwrap.
  if (step.link() && step.inImage && (made || !step.make)) m.Dest.clear();
  points.mounts.push_back(std::move(m));
}

}  // namespace

sys::Result<std::string> rootfsPath(std::string_view rootfs, std::string_view dest) {
  std::string root = sys::Clean(rootfs);
  std::string target = sys::Join({root, dest});
  std::string prefix = root.ends_with('/') ? root : root + "/";
  if (target == root || target.starts_with(prefix)) return target;
  return sys::Fail(sys::Format("bind destination escapes the rootfs: %s", dest));
}

sys::Result<sys::InRoot> openRoot(const RunSpec& spec) {
  if (spec.RootFd >= 0) return sys::InRoot::OpenAt(spec.RootFd, spec.RootFS);
  return sys::InRoot::Open(spec.RootFS);
}

sys::Result<Mountpoints> EnsureMountpoints(const RunSpec& spec) {
  auto root = openRoot(spec);
  if (!root) return sys::Fail(root.error());
  return EnsureMountpoints(*root, spec);
}

sys::Result<Mountpoints> EnsureMountpoints(const sys::InRoot& root, const RunSpec& spec, const ChangeableJudge& judge) {
  std::optional<std::string> workdir;
  std::optional<Changeable> changeable;
  auto steps = planAll(root, spec, &workdir, &changeable);
  if (!steps) return sys::Fail(steps.error());
  if (changeable && judge)
    if (auto judged = judge(*changeable); !judged) return sys::Fail(judged.error());

  Mountpoints points;
  points.mounts.reserve(spec.Mounts.size());
  // Whether the sandbox's root is to be a tmpfs, where bwrap makes the
  // mount points that the image lacks at its top and cannot take.
  bool onTmpfs = false;
  for (size_t i = 0; i < steps->size(); ++i) {
    const Step& step = (*steps)[i];
    if (step.error) return sys::Fail(*step.error);
    bool made = false;
    // A writable root is an overlay, where bwrap makes what the image lacks:
    // the destinations are judged all the same, and the image is left as it is.
    if (!spec.WritableRoot && !(onTmpfs && atTop(step))) {
      auto madeHere = makeStep(root, step);
      if (!madeHere && !(atTop(step) && notWritable(madeHere.error())))
        return sys::Fail(refusal(root, madeHere.error()));
      if (!madeHere) onTmpfs = true;
      made = madeHere && step.make;
    }
    place(points, i, step, made);
  }
  points.workdir = std::move(workdir);
  if (spec.WritableRoot) {
    auto lower = overlayLower(root);
    if (!lower) return sys::Fail(lower.error());
    points.overlay = std::move(*lower);
    return points;
  }
  if (onTmpfs) {
    auto top = topEntries(root, points);
    if (!top) return sys::Fail(top.error());
    points.tmpfsRoot = std::move(*top);
    return points;
  }
  points.root = sys::Fd(::fcntl(root.Dir(), F_DUPFD_CLOEXEC, 0));
  if (!points.root) return sys::Fail(sys::PathError("open", root.Path(), errno));
  return points;
}

}  // namespace engine
