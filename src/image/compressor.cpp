#include "image/compressor.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "image/codec.h"
#include "sys/fd.h"
#include "sys/format.h"
#include "sys/proc.h"
#include "sys/quote.h"
#include "sys/signals.h"
#include "sys/text.h"
#include "sys/watch.h"

namespace image {
namespace {

// The most an ordinary user may ask for: zstd's workers take input in large
// jobs, and a pipe this size keeps a job's worth moving per wake-up.
constexpr int pipeSize = 1 << 20;

// Level 3, zstd's default, on every core: as fast as the disk delivers a
// tree, and the size the registries' own zstd layers have.
std::vector<std::string> zstdArgv() { return {std::string(OwnProgram(CodecOf(Codec::Zstd))), "-q", "-c", "-T0", "-3"}; }

}  // namespace

struct Compressor::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { stop(); }
  void stop();

  pid_t child = -1;
  sys::Fd toChild, errors;
  std::optional<sys::Status> finished;
  // SIGPIPE is blocked while the child runs.
  std::optional<sys::SigpipeBlocked> sigpipe;
};

Compressor::Compressor(std::unique_ptr<State> s) : s_(std::move(s)) {}
Compressor::Compressor(Compressor&&) noexcept = default;
Compressor::~Compressor() = default;

sys::Result<Compressor> Compressor::Start(int out) {
  auto s = std::make_unique<State>();
  sys::Fd inRead;
  if (auto piped = sys::Pipe(&inRead, &s->toChild); !piped) return sys::Fail(piped.error());
  (void)::fcntl(s->toChild.get(), F_SETPIPE_SZ, pipeSize);  // a smaller pipe works too
  auto errorFile = sys::MemoryFile("compressor-errors");
  if (!errorFile) return sys::Fail(errorFile.error());
  s->errors = std::move(*errorFile);
  s->sigpipe.emplace();
  auto pid = sys::Spawn(zstdArgv(), sys::Stdio{inRead.get(), out, s->errors.get()});
  if (!pid) return sys::Fail(pid.error());
  s->child = *pid;
  return Compressor(std::move(s));
}

sys::Status Compressor::Write(std::string_view data) {
  State& s = *s_;
  if (s.finished) return *s.finished;
  while (!data.empty()) {
    ssize_t w = ::write(s.toChild.get(), data.data(), data.size());
    if (w > 0) {
      data.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    if (errno == EINTR) continue;
    // A child that stopped reading failed; how it ended tells why.
    if (errno == EPIPE) return Finish();
    return sys::Fail(sys::Error("write: " + sys::Reason(errno), errno));
  }
  return {};
}

sys::Status Compressor::Finish() {
  State& s = *s_;
  if (s.finished) return *s.finished;
  s.toChild.reset();
  auto status = sys::Wait(s.child);
  s.child = -1;
  s.stop();
  if (!status) {
    s.finished = sys::Fail(status.error());
  } else if (auto failed = sys::WaitStatusError(*status)) {
    std::string said = sys::ChildMessages(s.errors.get());
    s.finished = sys::Fail(said.empty() ? sys::Errorf("zstd: %w", *failed)
                                        : sys::Errorf("zstd: %s", sys::EscapeUnprintable(said)));
  } else {
    s.finished = sys::Status();
  }
  return *s.finished;
}

void Compressor::State::stop() {
  if (child >= 0) {
    ::kill(child, SIGKILL);
    toChild.reset();
    (void)sys::Wait(child);
    child = -1;
  }
  sigpipe.reset();
}

}  // namespace image
