// Where the step's PMIx server keeps its directory: <SlurmdSpoolDir>/pmix.JOB.STEP,
// beside the socket stepd.slurm.pmix.JOB.STEP that Slurm's pmix plugin
// listens on in this very process. slurmstepd tells neither, and the spool
// directory may name the node (%n), so the socket is found among this
// process's own descriptors and looked up in the kernel's list of sockets;
// several slurmd on one host each have a socket of that name.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "spank/sandbox.h"

namespace spank {
namespace {

// The inodes of the sockets this process holds.
std::set<unsigned long> ownSockets() {
  std::set<unsigned long> inodes;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return inodes;
  while (struct dirent* e = ::readdir(dir)) {
    char target[64];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n <= 0) continue;
    std::string_view text(target, static_cast<size_t>(n));
    constexpr std::string_view head = "socket:[";
    if (!text.starts_with(head) || !text.ends_with(']')) continue;
    unsigned long inode = 0;
    auto [end, ec] = std::from_chars(text.data() + head.size(), text.data() + text.size() - 1, inode);
    if (ec == std::errc() && end == text.data() + text.size() - 1) inodes.insert(inode);
  }
  ::closedir(dir);
  return inodes;
}

}  // namespace

std::optional<OwnPath> PmixDir(unsigned job, unsigned step) {
  const std::string suffix = "/stepd.slurm.pmix." + std::to_string(job) + "." + std::to_string(step);
  const std::set<unsigned long> own = ownSockets();
  std::ifstream table("/proc/self/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, path;
    unsigned long inode = 0;
    if (!(fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> path)) continue;
    if (!own.contains(inode) || !path.ends_with(suffix)) continue;
    const std::string spool = path.substr(0, path.size() - suffix.size());
    const std::string dir = spool + "/pmix." + std::to_string(job) + "." + std::to_string(step);
    struct stat st;
    if (!spool.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OwnPath{dir, false, spool};
  }
  return std::nullopt;
}

}  // namespace spank
