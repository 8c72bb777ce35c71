// The tree in which bwrap meets a mount destination.
//
// bwrap binds the image's root filesystem at "/", then mounts a fresh /proc,
// its own /dev (whose fd, stdin, stdout, stderr and core are links into
// /proc), empty tmpfs mounts at /tmp and /root, and then the run's mounts in
// order, each destination walked in the tree the mounts before it have made,
// in a namespace where /proc leads to the host's root at /oldroot. A
// destination is therefore judged as bwrap will walk it: in the image where
// no mount covers it, and below a mount by what that mount holds. The image's
// links are followed here, inside the root filesystem, so bwrap is handed a
// path without them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"
#include "sys/inroot.h"

namespace engine {

// What a mount puts at its destination, as far as a later destination walked
// below it is concerned.
enum class Cover {
  Proc,     // a proc filesystem: its links lead anywhere, the host included
  Dev,      // bwrap's /dev: a few links into /proc, device nodes and empty directories
  Empty,    // an empty tmpfs: nothing to follow, bwrap makes what it needs
  HostDir,  // a bound host directory: bwrap follows whatever links it holds
  Opaque,   // a bound non-directory, or a source that cannot be examined: bwrap reports what fails below it
  Link,     // a symbolic link the run makes: bwrap would follow it wherever it leads
};

// Where a destination leads.
struct Destination {
  sys::InRootPath where;    // resolved; `existed` speaks of the image only
  bool inImage = false;     // it ends in the image itself, so a missing mount point is made there
  bool belowEmpty = false;  // it ends below an empty tmpfs, where bwrap makes what it needs
  bool onHost = false;      // it ends in a bound host directory, where bwrap would make a missing one
  // Directories missing in the image on the way, in the order the walk met
  // them: what a command following the same links needs made.
  std::vector<sys::PathNames> missingDirs;
  std::optional<sys::Error> refused;  // it would lead bwrap somewhere a run must not reach
};

class SandboxTree {
 public:
  explicit SandboxTree(const sys::InRoot& image) : image_(image) {}

  // Walks `dest`, as written by the caller, the way bwrap will meet it once
  // the mounts placed so far are made. Refused: every destination that leads
  // below the sandbox's /proc, or to /proc itself through a link; into its
  // /dev through a link of the image, or through one of /dev's own links;
  // through a link inside a bound host directory; through or onto a link
  // the run makes. Errors are those of the
  // walk through the image.
  sys::Result<Destination> Resolve(std::string_view dest) const;
  // The same for a symbolic link to be made at `dest`: its directory is
  // walked as Resolve walks a destination, and its name is where the link
  // goes, not followed if the image has a link there. missingDirs ends with
  // the directory itself when the image lacks it. Refused as well: a path
  // that does not end in a name, and one that a mount placed so far lands on.
  sys::Result<Destination> ResolveLink(std::string_view dest) const;

  // Records a mount that bwrap makes at the resolved destination `at`; for
  // HostDir, `source` is the bound directory on the host.
  void Place(const sys::PathNames& at, Cover cover, const std::string& source = "");

  // Whether bwrap meets the resolved `names` in the image itself, no mount
  // placed so far covering them.
  bool InImage(const sys::PathNames& names) const { return coverOf(names) == nullptr; }

 private:
  struct Placed {
    sys::PathNames at;
    Cover cover;
    std::optional<sys::InRoot> dir;  // HostDir: the bound directory, held open
  };
  // The latest mount whose destination covers `names`, or null for the image.
  const Placed* coverOf(const sys::PathNames& names) const;
  std::optional<sys::Error> judgeNext(std::string_view dest, const sys::InRootWalk& walk, const Placed& cover) const;

  const sys::InRoot& image_;
  std::vector<Placed> placed_;
};

}  // namespace engine
