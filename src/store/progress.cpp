// Watching tar while it unpacks an archive file. Its position comes from
// /proc, from its (or its decompressor's) descriptor for the archive, so no
// byte of the archive passes through kestrune, and an import that nobody
// watches runs exactly as before.
#include <sys/stat.h>
#include <unistd.h>

#include "store/internal.h"
#include "sys/fdinfo.h"
#include "sys/watch.h"

namespace store {

sys::Captured runTar(const std::vector<std::string>& argv, const std::vector<sys::Passed>& pass,
                     const std::string& archive, const LoadObserver& observe) {
  struct stat file;
  if (!observe || ::stat(archive.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return sys::RunCombined(argv, pass);
  return sys::RunWatched(argv, pass, image::ProgressInterval, [&](pid_t tar) {
    if (auto read = sys::ReadOffset(tar, file)) {
      LoadProgress p;
      p.Read = *read;
      p.Size = static_cast<std::uint64_t>(file.st_size);
      observe(p);
    }
  });
}

}  // namespace store
