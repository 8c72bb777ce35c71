// Unpacking an archive that arrives on standard input (a pipe from curl or
// podman save). tar tells a compressed archive only by looking at a file it
// may seek in, so kestrune reads the first bytes itself, names the
// decompressor on tar's command line, and hands tar those bytes and the rest
// through a pipe, counting them for the progress line. The bytes are never
// stored: the archive is unpacked as it comes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "image/codec.h"
#include "image/tar.h"
#include "sys/fd.h"
#include "sys/format.h"
#include "sys/signals.h"

namespace image {
namespace {

constexpr size_t chunkSize = 1 << 17;
// Enough for the longest magic of a compressed format (image/codec.cpp).
constexpr size_t sniffBytes = 8;

// Standard input as tar will get it: the bytes read so far and the rest.
class InputFeed {
 public:
  explicit InputFeed(Hasher* hash) : buf_(chunkSize), hash_(hash) {}

  // Reads until the first bytes are in or the input has ended.
  sys::Status sniff() {
    while (end_ < sniffBytes && !ended_)
      if (auto got = fill(end_); !got) return got;
    return {};
  }
  std::string_view head() const { return {buf_.data(), end_}; }

  bool pending() const { return at_ < end_; }
  bool ended() const { return ended_ && !pending(); }
  std::uint64_t total() const { return total_; }

  // After poll said standard input can be read.
  sys::Status readMore() {
    at_ = end_ = 0;
    return fill(0);
  }
  // Writes what is pending to `fd` without blocking; false when the reader
  // has stopped reading.
  bool writeTo(int fd) {
    ssize_t n = ::write(fd, buf_.data() + at_, end_ - at_);
    if (n > 0) at_ += static_cast<size_t>(n);
    return n >= 0 || errno == EAGAIN || errno == EINTR;
  }

 private:
  sys::Status fill(size_t from) {
    ssize_t n;
    do n = ::read(STDIN_FILENO, buf_.data() + from, buf_.size() - from);
    while (n < 0 && errno == EINTR);
    if (n < 0) return sys::Fail(sys::PathError("read", "standard input", errno));
    if (n == 0) ended_ = true;
    if (hash_ && n > 0) hash_->Update(buf_.data() + from, static_cast<size_t>(n));
    end_ = from + static_cast<size_t>(n);
    total_ += static_cast<std::uint64_t>(n);
    return {};
  }

  std::vector<char> buf_;
  Hasher* hash_;
  size_t at_ = 0, end_ = 0;
  std::uint64_t total_ = 0;
  bool ended_ = false;
};

}  // namespace

sys::Captured runTarOnInput(std::vector<std::string> argv, const std::vector<sys::Passed>& pass,
                            const LoadObserver& observe, Hasher* hash) {
  InputFeed input(hash);
  if (auto sniffed = input.sniff(); !sniffed) return {"", sniffed.error()};
  auto decompressor = ArchiveDecompressor(input.head());
  if (!decompressor) return {"", decompressor.error()};
  // tar starts it with -d, as it starts the codec's own program.
  if (const std::string program = decompressor->value_or(""); !program.empty())
    argv.insert(argv.begin() + 1, "--use-compress-program=" + program);

  sys::Fd toTar, tarInput;
  if (auto piped = sys::Pipe(&tarInput, &toTar); !piped) return {"", piped.error()};
  (void)sys::SetNonblocking(toTar.get());
  // A tar that stopped reading makes a write fail instead of killing kestrune.
  sys::SigpipeBlocked blocked;
  auto child = sys::StartCombined(argv, pass, tarInput.get());
  if (!child) return {"", child.error()};
  tarInput.reset();

  std::optional<sys::Error> readError;
  std::string early;  // what tar printed while it was fed
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + ProgressInterval;
  LoadProgress p;
  auto report = [&] {
    p.Read = input.total();
    if (observe) observe(p);
  };
  report();
  char out[16384];
  for (;;) {
    if (toTar && input.ended()) toTar.reset();  // tar sees the archive's end
    struct pollfd fds[2] = {{child->output.get(), POLLIN, 0}, {-1, 0, 0}};
    if (toTar) fds[1] = input.pending() ? pollfd{toTar.get(), POLLOUT, 0} : pollfd{STDIN_FILENO, POLLIN, 0};
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    int ready = ::poll(fds, 2, observe ? static_cast<int>(std::max<long long>(wait, 0)) : -1);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && fds[0].revents != 0) {
      ssize_t n = ::read(child->output.get(), out, sizeof out);
      if (n == 0) break;  // tar and whatever it started are done
      if (n > 0) early.append(out, static_cast<size_t>(n));
      if (n < 0 && errno != EINTR) break;
    }
    if (ready > 0 && fds[1].revents != 0) {
      if (input.pending()) {
        if (!input.writeTo(toTar.get())) toTar.reset();  // tar stopped reading; it tells why
      } else if (auto more = input.readMore(); !more) {
        readError = more.error();
        toTar.reset();
      }
    }
    if (observe && Clock::now() >= next) {
      report();
      next = Clock::now() + ProgressInterval;
    }
  }
  toTar.reset();
  sys::Captured done = sys::FinishCombined(std::move(*child));
  done.output.insert(0, early);
  // A failed read cut the archive short; that, not tar's complaint, is the cause.
  if (readError) done.error = readError;
  return done;
}

}  // namespace image
