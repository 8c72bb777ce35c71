/*
 * Lets a test wait on another process by polling with a deadline: EndsSoon probes a process ID,
 * and Fifo exchanges lines over a named pipe. Bytes read past a line stay in pending_ for the next
 * ReadLine.
 */
#include "harness/sync.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "harness/files.h"

namespace harness {

bool EndsSoon(const std::string& pidFile) {
  std::string line = ReadFile(pidFile);
  // Without its line feed the ID may be half written: "12" of "1234\n" would name another process.
  if (line.empty() || line.back() != '\n') return false;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size() - 1, pid);
  if (ec != std::errc() || end != line.data() + line.size() - 1 || pid <= 0) return false;
  for (int i = 0; i < 100; ++i) {
    // Signal 0 only tests existence; a zombie nobody has reaped still counts as running.
    if (kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

Fifo::Fifo(std::string path) : path_(std::move(path)) {
  if (mkfifo(path_.c_str(), 0666) != 0 && errno != EEXIST) std::abort();
  chmod(path_.c_str(), 0666);  // for a sandbox that runs as another user
  fd_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) std::abort();
}

Fifo::~Fifo() { close(fd_); }

std::optional<std::string> Fifo::ReadLine(int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    // Looked at before polling: if one read brought "a\nb\n", the second call returns "b" without
    // touching the pipe.
    if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    struct pollfd p = {fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides when to give
    // up.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n > 0) pending_.append(buf, static_cast<size_t>(n));
  }
}

void Fifo::Send(const std::string& line) {
  std::string data = line + "\n";
  if (write(fd_, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
}

}  // namespace harness
