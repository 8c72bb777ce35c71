// The sandbox's start program as a file bwrap can run, made anew for each
// run: a file in memory, sealed; where the kernel refuses executable memory
// files (vm.memfd_noexec=2), an unnamed copy on a filesystem that lets
// programs start. Either exists only while open, and nobody can write it
// while the sandbox may reach it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "engine/start_watch.h"
#include "sys/env.h"
#include "sys/format.h"

namespace engine {
namespace {

constexpr unsigned char startProgram[] = {
#include "engine/start_program.inc"
};

// Writes all of the program; false when the filesystem takes less (full, or
// over quota).
bool writeProgram(int fd) {
  for (std::string_view rest(reinterpret_cast<const char*>(startProgram), sizeof startProgram); !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The program in memory, sealed against every change; errno when the
// kernel refuses.
sys::Fd inMemory() {
  // MFD_EXEC asks for an executable file where the kernel tells the kinds
  // apart, and older kernels refuse the flag.
  constexpr unsigned execFlag = 0x10;
  sys::Fd fd(::memfd_create("kestrune-start", MFD_CLOEXEC | MFD_ALLOW_SEALING | execFlag));
  if (!fd && errno == EINVAL) fd.reset(::memfd_create("kestrune-start", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return fd;
  if (!writeProgram(fd.get()) ||
      ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return sys::Fd();
  return fd;
}

// The program as an unnamed file in `dir` (O_TMPFILE, never to be linked
// anywhere), of mode 0500 and open only for reading once written: no path
// reaches it, and the owner's permission stops whoever reopens it through
// /proc from writing. Empty where the directory cannot take it or its
// filesystem is mounted noexec.
sys::Fd inDirectory(const std::string& dir) {
  sys::Fd written(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0500));
  struct statvfs fs;
  if (!written || ::fstatvfs(written.get(), &fs) != 0 || (fs.f_flag & ST_NOEXEC) != 0 || !writeProgram(written.get()))
    return sys::Fd();
  // The copy we wrote with goes: a file open for writing cannot be run.
  return sys::Fd(
      ::open(sys::Format("/proc/self/fd/%d", static_cast<std::int64_t>(written.get())).c_str(), O_RDONLY | O_CLOEXEC));
}

}  // namespace

sys::Result<sys::Fd> startProgramFile(const std::string& spareDir) {
  sys::Fd fd = inMemory();
  if (fd) return fd;
  const int refused = errno;
  std::vector<std::string> dirs;
  if (!spareDir.empty()) dirs.push_back(spareDir);
  const std::string tmpdir = sys::Getenv("TMPDIR");
  dirs.push_back(tmpdir.empty() ? "/tmp" : tmpdir);
  dirs.push_back("/dev/shm");
  for (const std::string& dir : dirs) {
    fd = inDirectory(dir);
    if (fd) return fd;
  }
  std::string tried;
  for (const std::string& dir : dirs) tried += (tried.empty() ? "" : ", ") + dir;
  const std::string why = refused == EACCES ? " (vm.memfd_noexec refuses executable memory files)" : "";
  return sys::Fail(sys::Error(sys::Format("the sandbox's start program cannot be made: memfd_create: %s%s, and no "
                                          "filesystem of %s lets an unnamed copy run",
                                          sys::Reason(refused), why, tried),
                              refused));
}

}  // namespace engine
