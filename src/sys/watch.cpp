/*
 * Runs a child while calling back at a steady interval, and reduces the start of a child's error
 * file to one line. Output is drained between ticks. FinishCombined then takes over the child, and
 * what was read before that goes in front of what it returns.
 */
#include "sys/watch.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "sys/text.h"

namespace sys {

Captured RunWatched(const std::vector<std::string>& argv, const std::vector<Passed>& pass,
                    std::chrono::milliseconds interval, const std::function<void(pid_t)>& tick) {
  auto child = StartCombined(argv, pass);
  if (!child) return Captured{"", child.error()};

  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + interval;
  std::string early;  // what the child printed while we watched
  char buf[16384];
  for (;;) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    struct pollfd p = {child->output.get(), POLLIN, 0};
    // A deadline already past gives a zero timeout, so poll returns at once and a chatty child
    // cannot put off the tick.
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
      // Counted from the end of the tick, so a slow tick is not followed by a burst.
      next = Clock::now() + interval;
    }
  }
  Captured done = FinishCombined(std::move(*child));
  done.output.insert(0, early);
  return done;
}

std::string ChildMessages(int errors) {
  std::string text(2048, '\0');
  ssize_t n = ::pread(errors, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::string joined;
  for (std::string_view line : Split(text, '\n')) {
    line = TrimSpace(line);
    if (!line.empty()) joined.append(joined.empty() ? "" : "; ").append(line);
  }
  return joined;
}

}  // namespace sys
