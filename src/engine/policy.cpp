// What a sandbox gets from the host beyond what the run asks for: the
// host's resolver configuration, and our standard input only while it is
// the one we were started with.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/internal.h"
#include "sys/fd.h"
#include "sys/inroot.h"

namespace engine {
namespace {

// Asked as the process starts, before anything is opened: with our standard
// input closed, a descriptor of ours could take its number later, and an
// interactive sandbox must never be handed that. It then reads the null
// device.
const bool inputOpenAtStart = ::fcntl(STDIN_FILENO, F_GETFD) >= 0;

// Whether the image has /etc/resolv.conf, or lets us make it. An image of a
// store we may only read, without the file, then runs without the host's
// resolver configuration instead of failing for a mount the user never asked
// for. The image's links are followed inside it, never on the host. On a
// writable root bwrap makes the file in the overlay, where the top belongs
// to the user and the image's own directories keep their owners and modes.
bool takesResolverConf(const sys::InRoot& root, bool writableRoot) {
  auto conf = sys::LookupInRoot(root, "/etc/resolv.conf");
  if (!conf || conf->existed || conf->names.empty()) return true;
  sys::PathNames parent = conf->names;
  parent.pop_back();
  for (; !parent.empty(); parent.pop_back()) {
    sys::Fd dir = root.OpenResolved(parent, O_PATH | O_DIRECTORY);
    if (dir) return ::faccessat(dir.get(), "", W_OK, AT_EMPTY_PATH) == 0;
  }
  return writableRoot || ::faccessat(root.Dir(), "", W_OK, AT_EMPTY_PATH) == 0;
}

}  // namespace

std::vector<Mount> hostMountsFrom(const std::string& resolvConf, const std::vector<Mount>& mounts) {
  std::vector<Mount> all;
  all.reserve(mounts.size() + 1);
  struct stat st;
  if (::stat(resolvConf.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    all.push_back(Mount{MountMode::RoBind, "/etc/resolv.conf", "/etc/resolv.conf"});
  all.insert(all.end(), mounts.begin(), mounts.end());
  return all;
}

RunSpec withHostMounts(const sys::InRoot& root, const RunSpec& spec) {
  RunSpec full = spec;
  // The host's question first: without a regular file there, the image is
  // not asked.
  std::vector<Mount> all = hostMountsFrom("/etc/resolv.conf", spec.Mounts);
  if (all.size() > spec.Mounts.size() && takesResolverConf(root, spec.WritableRoot)) full.Mounts = std::move(all);
  return full;
}

bool readsOurInput(const Bwrap& bwrap) { return bwrap.Interactive && inputOpenAtStart; }

}  // namespace engine
