#include "cli/progress.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <iterator>
#include <string_view>

#include "sys/fd.h"
#include "sys/format.h"

namespace cli {
namespace {

std::string bytes(double n) {
  static constexpr std::string_view units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (n < 1024) return sys::Format("%d B", static_cast<std::uint64_t>(n));
  size_t unit = 0;
  n /= 1024;
  while (n >= 1024 && unit + 1 < std::size(units)) {
    n /= 1024;
    ++unit;
  }
  return sys::Format("%.1f %s", n, units[unit]);
}

std::string twoDigits(std::uint64_t n) { return sys::Format(n < 10 ? "0%d" : "%d", n); }

// M:SS, or H:MM:SS from an hour on.
std::string duration(double seconds) {
  // Rounded in halves by hand: llround would be all the binary takes from
  // libm, which every start would then load.
  const auto s = (static_cast<std::uint64_t>(seconds * 2) + 1) / 2;
  if (s >= 3600) return sys::Format("%d:%s:%s", s / 3600, twoDigits(s / 60 % 60), twoDigits(s % 60));
  return sys::Format("%d:%s", s / 60, twoDigits(s % 60));
}

unsigned terminalWidth(int fd) {
  struct winsize ws = {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 80;
  return ws.ws_col;
}

// The line of a step whose size nobody knows, in the longest form that has
// fewer than `width` characters: "WHAT: 41.0 MiB, 20.5 MiB/s", then with
// `shorter` for WHAT, then without it.
std::string unsizedText(std::string_view what, std::string_view shorter, std::uint64_t done, double seconds,
                        unsigned width) {
  const std::string amount = bytes(static_cast<double>(done));
  const std::string speed = ", " + bytes(seconds > 0 ? static_cast<double>(done) / seconds : 0) + "/s";
  const std::string forms[] = {
      std::string(what) + ": " + amount + speed,
      std::string(shorter) + ": " + amount + speed,
      amount + speed,
      amount,
  };
  for (const std::string& form : forms)
    if (form.size() < width) return form;
  return "";
}

}  // namespace

std::string progressText(std::string_view what, std::uint64_t read, std::uint64_t size, double seconds,
                         unsigned width) {
  if (read > size) read = size;
  const std::string percent = std::to_string(size ? read * 100 / size : 100) + "%";
  const std::string amount = bytes(static_cast<double>(read)) + " of " + bytes(static_cast<double>(size));
  const double rate = seconds > 0 ? static_cast<double>(read) / seconds : 0;
  std::string left;
  if (rate > 0) left = ", " + duration(static_cast<double>(size - read) / rate) + " left";
  const std::string speed = ", " + bytes(rate) + "/s";
  // Longest first; a narrower terminal gets the first that fits.
  const std::string forms[] = {
      std::string(what) + ": " + amount + " (" + percent + ")" + speed + left,
      amount + " (" + percent + ")" + speed + left,
      amount + " (" + percent + ")" + left,
      percent + left,
      percent,
  };
  for (const std::string& form : forms)
    if (form.size() < width) return form;
  return "";
}

std::string copyingText(std::string_view source, std::uint64_t copied, double seconds, unsigned width) {
  return unsizedText("Copying " + std::string(source), "Copying", copied, seconds, width);
}

double ProgressLine::secondsInto(std::string_view step) {
  const auto now = std::chrono::steady_clock::now();
  if (step != step_) {
    if (!step_.empty()) start_ = now;
    step_ = step;
  }
  return std::chrono::duration<double>(now - start_).count();
}

void ProgressLine::Show(std::string_view what, std::uint64_t read, std::uint64_t size) {
  const double seconds = secondsInto(what);
  draw(progressText(what, read, size, seconds, terminalWidth(fd_)));
}

void ProgressLine::ShowCopying(std::string_view source, std::uint64_t copied) {
  const double seconds = secondsInto(source);
  draw(copyingText(source, copied, seconds, terminalWidth(fd_)));
}

void ProgressLine::ShowUnsized(std::string_view what, std::uint64_t read) {
  const double seconds = secondsInto(what);
  draw(unsizedText(what, what, read, seconds, terminalWidth(fd_)));
}

void ProgressLine::draw(const std::string& text) {
  // Blanks cover what is left of a longer line before.
  std::string out(1, '\r');
  out.append(text);
  if (shown_ > text.size()) out.append(shown_ - text.size(), ' ');
  // Nothing fits: the cursor goes back to where Erase would leave it.
  if (text.empty() && shown_ > 0) out.push_back('\r');
  shown_ = text.size();
  sys::WriteAll(fd_, out);
}

void ProgressLine::Erase() {
  if (shown_ == 0) return;
  std::string out(shown_ + 2, ' ');
  out.front() = out.back() = '\r';
  sys::WriteAll(fd_, out);
  shown_ = 0;
}

}  // namespace cli
