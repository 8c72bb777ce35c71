// Watching tar while it unpacks. The position comes from /proc, from tar's
// (or its decompressor's) descriptor for the archive, so no byte of the
// archive passes through kestrune and an import that nobody watches runs
// exactly as before.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "store/internal.h"
#include "sys/fdinfo.h"

namespace store {

sys::Captured runTar(const std::vector<std::string>& argv, const std::vector<sys::Passed>& pass,
                     const std::string& archive, const LoadObserver& observe) {
  struct stat file;
  if (!observe || ::stat(archive.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return sys::RunCombined(argv, pass);
  auto child = sys::StartCombined(argv, pass);
  if (!child) return sys::Captured{"", child.error()};

  using clock = std::chrono::steady_clock;
  constexpr auto kInterval = std::chrono::milliseconds(200);
  auto next = clock::now() + kInterval;
  std::string early;  // what tar printed while we watched
  char buf[16384];
  for (;;) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - clock::now()).count();
    struct pollfd p = {child->output.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, wait > 0 ? static_cast<int>(wait) : 0);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      ssize_t n = ::read(child->output.get(), buf, sizeof buf);
      if (n == 0) break;  // tar and its decompressor are done
      if (n > 0) early.append(buf, static_cast<size_t>(n));
      if (n < 0 && errno != EINTR) break;
    }
    if (clock::now() >= next) {
      if (auto read = sys::ReadOffset(child->pid, file))
        observe(LoadProgress{*read, static_cast<std::uint64_t>(file.st_size)});
      next = clock::now() + kInterval;
    }
  }
  sys::Captured tar = sys::FinishCombined(std::move(*child));
  tar.output.insert(0, early);
  return tar;
}

}  // namespace store
