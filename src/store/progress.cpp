// Watching a child while it works for an import. tar's position comes from
// /proc, from its (or its decompressor's) descriptor for the archive, so no
// byte of the archive passes through kestrune, and an import that nobody
// watches runs exactly as before.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "store/internal.h"
#include "sys/fdinfo.h"

namespace store {

sys::Captured runWatched(const std::vector<std::string>& argv, const std::vector<sys::Passed>& pass,
                         const std::function<void(pid_t)>& tick) {
  auto child = sys::StartCombined(argv, pass);
  if (!child) return sys::Captured{"", child.error()};

  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + progressInterval;
  std::string early;  // what the child printed while we watched
  char buf[16384];
  for (;;) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    struct pollfd p = {child->output.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, wait > 0 ? static_cast<int>(wait) : 0);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      ssize_t n = ::read(child->output.get(), buf, sizeof buf);
      if (n == 0) break;  // the child and whatever it started are done
      if (n > 0) early.append(buf, static_cast<size_t>(n));
      if (n < 0 && errno != EINTR) break;
    }
    if (Clock::now() >= next) {
      tick(child->pid);
      next = Clock::now() + progressInterval;
    }
  }
  sys::Captured done = sys::FinishCombined(std::move(*child));
  done.output.insert(0, early);
  return done;
}

sys::Captured runTar(const std::vector<std::string>& argv, const std::vector<sys::Passed>& pass,
                     const std::string& archive, const LoadObserver& observe) {
  struct stat file;
  if (!observe || ::stat(archive.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return sys::RunCombined(argv, pass);
  return runWatched(argv, pass, [&](pid_t tar) {
    if (auto read = sys::ReadOffset(tar, file)) {
      LoadProgress p;
      p.Read = *read;
      p.Size = static_cast<std::uint64_t>(file.st_size);
      observe(p);
    }
  });
}

}  // namespace store
