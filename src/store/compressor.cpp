/*
 * Streams data through a zstd child process: Write feeds its input pipe, drain reads its output
 * pipe and passes the bytes to the sink, which therefore runs inside Write and Finish. Start sets
 * up pipes, signal mask and child; Finish ends the input, collects the rest and judges the exit
 * status. The mask belongs to a thread, so the thread that called Start must also finish or
 * destroy the Compressor.
 */
#include "store/compressor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "store/internal.h"
#include "sys/codec.h"
#include "sys/fd.h"
#include "sys/format.h"
#include "sys/proc.h"
#include "sys/quote.h"
#include "sys/text.h"

namespace store {
namespace {

// The most an ordinary user may ask for: zstd's workers take input in large
// jobs, and a pipe this size keeps a job's worth moving per wake-up.
constexpr int pipeSize = 1 << 20;
constexpr size_t readSize = 1 << 17;

// Level 3, zstd's default, on every core: as fast as the disk delivers a
// tree, and the size the registries' own zstd layers have.
std::vector<std::string> zstdArgv() {
  return {std::string(sys::OwnProgram(sys::CodecOf(sys::Codec::Zstd))), "-q", "-c", "-T0", "-3"};
}

sys::Error fcntlError() { return sys::Error("fcntl: " + sys::Reason(errno), errno); }

}  // namespace

// Reads at offset 0 with pread, since the child's writes moved the offset it shares with us. Looks
// at the first 2048 bytes only and drops blank lines: "a", "" and " b " become "a; b". A failed
// read gives an empty text.
std::string childMessages(int errors) {
  std::string text(2048, '\0');
  ssize_t n = ::pread(errors, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::string joined;
  for (std::string_view line : sys::Split(text, '\n')) {
    line = sys::TrimSpace(line);
    if (!line.empty()) joined.append(joined.empty() ? "" : "; ").append(line);
  }
  return joined;
}

void blockSigpipe(sigset_t* saved) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, saved);
}

// A SIGPIPE raised while blocked is still pending and would be delivered on unblocking, by default
// ending the process, so it is taken off first, without waiting. When the caller had it blocked
// already, a pending one may be the caller's and stays.
void restoreSigpipe(const sigset_t& saved) {
  if (!sigismember(&saved, SIGPIPE)) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const struct timespec now = {0, 0};
    while (::sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

struct Compressor::State {
  explicit State(CompressedSink s) : sink(std::move(s)), buffer(readSize) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { stop(); }
  sys::Status drain(bool block);
  void stop();

  CompressedSink sink;
  std::vector<char> buffer;
  pid_t child = -1;
  sys::Fd toChild, fromChild, errors;
  bool outputEnded = false;
  // SIGPIPE is blocked while the child runs (blockSigpipe).
  sigset_t savedMask{};
  bool masked = false;
};

Compressor::Compressor(std::unique_ptr<State> s) : s_(std::move(s)) {}
Compressor::Compressor(Compressor&&) noexcept = default;
Compressor::~Compressor() = default;

sys::Result<Compressor> Compressor::Start(CompressedSink sink) {
  auto s = std::make_unique<State>(std::move(sink));
  // The child's ends close when Start returns. Were outWrite kept open here, drain would never see
  // the end of the output.
  sys::Fd inRead, outWrite;
  if (auto piped = sys::Pipe(&inRead, &s->toChild); !piped) return sys::Fail(piped.error());
  if (auto piped = sys::Pipe(&s->fromChild, &outWrite); !piped) return sys::Fail(piped.error());
  // A memory file rather than a third pipe: nobody reads the messages until the child has ended,
  // and a full pipe would stall it.
  s->errors.reset(::memfd_create("compressor-errors", MFD_CLOEXEC));
  if (!s->errors) return sys::Fail(sys::Error("memfd_create: " + sys::Reason(errno), errno));
  // Only our ends become non-blocking; the child's ends are separate open files and keep blocking.
  for (int end : {s->toChild.get(), s->fromChild.get()}) {
    (void)::fcntl(end, F_SETPIPE_SZ, pipeSize);  // a smaller pipe works too
    if (::fcntl(end, F_SETFL, O_NONBLOCK) != 0) return sys::Fail(fcntlError());
  }
  blockSigpipe(&s->savedMask);
  // Set before the spawn, so that when it fails the State's destructor still restores the mask.
  s->masked = true;
  auto pid = sys::Spawn(zstdArgv(), sys::Stdio{inRead.get(), outWrite.get(), s->errors.get()});
  if (!pid) return sys::Fail(pid.error());
  s->child = *pid;
  return Compressor(std::move(s));
}

// Hands on what the child has written; with `block`, waits for its output
// to end.
sys::Status Compressor::State::drain(bool block) {
  while (!outputEnded) {
    ssize_t n = ::read(fromChild.get(), buffer.data(), buffer.size());
    if (n > 0) {
      if (auto taken = sink(std::string_view(buffer.data(), static_cast<size_t>(n))); !taken) return taken;
      continue;
    }
    if (n == 0) {
      outputEnded = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return sys::Fail(sys::Error("read: " + sys::Reason(errno), errno));
    // The pipe is empty but not ended: Write goes back to feeding the child, while Finish waits
    // for more.
    if (!block) break;
    struct pollfd in = {fromChild.get(), POLLIN, 0};
    if (::poll(&in, 1, -1) < 0 && errno != EINTR) return sys::Fail(sys::Error("poll: " + sys::Reason(errno), errno));
  }
  return {};
}

sys::Status Compressor::Write(std::string_view data) {
  State& s = *s_;
  while (!data.empty()) {
    ssize_t w = ::write(s.toChild.get(), data.data(), data.size());
    if (w > 0) {
      data.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    if (errno == EINTR) continue;
    // A child that stopped reading failed; Finish tells why.
    if (errno == EPIPE) return Finish();
    if (errno != EAGAIN) return sys::Fail(sys::Error("write: " + sys::Reason(errno), errno));
    if (auto drained = s.drain(false); !drained) return drained;
    // Waits for either direction. With POLLOUT alone, a child stuck on a full output pipe would
    // take no more input and both sides would hang.
    struct pollfd fds[2] = {{s.toChild.get(), POLLOUT, 0}, {s.fromChild.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return sys::Fail(sys::Error("poll: " + sys::Reason(errno), errno));
  }
  return {};
}

sys::Status Compressor::Finish() {
  State& s = *s_;
  // Must come before the drain: zstd ends its output only after its input ends, and drain(true)
  // waits for that.
  s.toChild.reset();
  sys::Status drained = s.drain(true);
  if (!drained) ::kill(s.child, SIGKILL);
  s.fromChild.reset();
  auto status = sys::Wait(s.child);
  s.child = -1;
  s.stop();
  // Comes before the exit status, which after the kill would tell only of the signal and hide the
  // real error.
  if (!drained) return drained;
  if (!status) return sys::Fail(status.error());
  if (auto failed = sys::WaitStatusError(*status)) {
    std::string said = childMessages(s.errors.get());
    return sys::Fail(said.empty() ? sys::Errorf("zstd: %w", *failed) : sys::Errorf("zstd: %s", sys::EscapeUnprintable(said)));
  }
  // A Write after a failed Finish must not reach a closed pipe.
  s.toChild.reset();
  return {};
}

// Also serves a Start that failed halfway: without a child only the mask is restored, and masked
// keeps that from happening twice.
void Compressor::State::stop() {
  if (child >= 0) {
    ::kill(child, SIGKILL);
    toChild.reset();
    fromChild.reset();
    (void)sys::Wait(child);
    child = -1;
  }
  if (masked) restoreSigpipe(savedMask);
  masked = false;
}

}  // namespace store
