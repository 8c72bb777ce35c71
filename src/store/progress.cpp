// Watching tar while it unpacks an archive file. Its position comes from
// /proc, from its (or its decompressor's) descriptor for the archive, so no
// byte of the archive passes through kestrune, and an import that nobody
// watches runs exactly as before.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "store/internal.h"
#include "sys/fdinfo.h"
#include "sys/watch.h"

namespace store {

namespace {

// How often a tar that may be stopped is asked about.
constexpr std::chrono::milliseconds stopInterval{20};

}  // namespace

sys::Captured runTar(const std::vector<std::string>& argv, const std::vector<sys::Passed>& pass,
                     const std::string& archive, const LoadObserver& observe, const std::function<bool()>& stop,
                     bool* stopped) {
  struct stat file;
  const bool watched = observe && ::stat(archive.c_str(), &file) == 0 && S_ISREG(file.st_mode);
  if (!watched && !stop) return sys::RunCombined(argv, pass);
  using Clock = std::chrono::steady_clock;
  auto nextReport = Clock::now();
  bool killed = false;
  auto done = sys::RunWatched(argv, pass, stop ? stopInterval : image::ProgressInterval, [&](pid_t tar) {
    if (stop && !killed && stop()) {
      killed = true;
      ::kill(tar, SIGKILL);
    }
    if (!watched || Clock::now() < nextReport) return;
    nextReport = Clock::now() + image::ProgressInterval;
    if (auto read = sys::ReadOffset(tar, file)) {
      LoadProgress p;
      p.Read = *read;
      p.Size = static_cast<std::uint64_t>(file.st_size);
      observe(p);
    }
  });
  if (stopped) *stopped = killed;
  return done;
}

}  // namespace store
