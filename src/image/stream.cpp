#include "image/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "image/codec.h"
#include "image/digest.h"
#include "image/image.h"
#include "sys/fd.h"
#include "sys/format.h"
#include "sys/proc.h"
#include "sys/quote.h"
#include "sys/signals.h"
#include "sys/text.h"
#include "sys/watch.h"

namespace image {
namespace {

constexpr size_t chunkSize = 1 << 17;
// Pipes of this size (the most an ordinary user may ask for) let the
// decompressor run ahead by a good stretch before either side waits.
constexpr int pipeSize = 1 << 20;

// What a blob's first bytes say it is; Docker archives do not tell. Only a
// codec that layers may come in counts: anything else is read as a tar.
const CodecInfo* sniffed(const char* data, size_t size) {
  const CodecInfo* c = CodecByMagic(std::string_view(data, size));
  return c && !c->layerSuffix.empty() ? c : nullptr;
}

}  // namespace

struct LayerStream::State {
  State(sys::Fd f, const LayerBlob& b, BlobObserver o)
      : fd(std::move(f)), blob(b), observe(std::move(o)), input(chunkSize) {}

  ssize_t readBlob();
  ssize_t first(const void** out);
  sys::Status start(const CodecInfo& codec);
  ssize_t pump(const void** out);
  void stop();

  sys::Fd fd;
  const LayerBlob& blob;
  BlobObserver observe;
  std::chrono::steady_clock::time_point nextReport{};
  std::uint64_t size = 0;  // of the blob, for the observer
  std::vector<char> input, output;
  Sha256 hash;
  std::int64_t total = 0;
  int readError = 0;
  bool tooLarge = false;
  bool begun = false;
  bool compressed = false;

  // The decompressor. SIGPIPE is blocked while it runs: it may stop reading
  // before the blob ends, and writing to it must then fail, not kill us.
  std::vector<std::string> argv;
  std::optional<sys::Error> startError;
  pid_t child = -1;
  sys::Fd toChild, fromChild, errors;
  size_t pendingAt = 0, pendingEnd = 0;  // what of `input` it has still to get
  bool outputEnded = false;
  std::optional<sys::Error> failure;           // how it ended, when its output had ended
  std::optional<sys::SigpipeBlocked> sigpipe;  // while the decompressor runs
};

LayerStream::LayerStream(sys::Fd fd, const LayerBlob& blob, BlobObserver observe)
    : s_(std::make_unique<State>(std::move(fd), blob, std::move(observe))) {}

LayerStream::~LayerStream() { s_->stop(); }

ssize_t LayerStream::State::readBlob() {
  if (readError || tooLarge) return -1;
  for (;;) {
    ssize_t n = ::read(fd.get(), input.data(), input.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readError = errno;
      return -1;
    }
    total += n;
    if (blob.size >= 0 && total > blob.size) {
      tooLarge = true;
      return -1;
    }
    hash.Update(input.data(), static_cast<size_t>(n));
    if (observe) {
      auto now = std::chrono::steady_clock::now();
      if (now >= nextReport) {
        observe(static_cast<std::uint64_t>(total), size);
        nextReport = now + ProgressInterval;
      }
    }
    return n;
  }
}

bool LayerStream::Compressed() const { return s_->compressed; }

ssize_t LayerStream::Next(const void** out) {
  if (!s_->begun) return s_->first(out);
  if (s_->compressed) return s_->pump(out);
  *out = s_->input.data();
  return s_->readBlob();
}

// The blob's first piece tells how it is compressed when its descriptor
// does not.
ssize_t LayerStream::State::first(const void** out) {
  begun = true;
  if (observe) {
    struct stat st;
    if (blob.size >= 0)
      size = static_cast<std::uint64_t>(blob.size);
    else if (::fstat(fd.get(), &st) == 0)
      size = static_cast<std::uint64_t>(st.st_size);
    observe(0, size);
    nextReport = std::chrono::steady_clock::now() + ProgressInterval;
  }
  ssize_t n = readBlob();
  if (n < 0) return -1;
  const CodecInfo* c = blob.compression.codec;
  if (blob.compression.detect) c = sniffed(input.data(), static_cast<size_t>(n));
  if (c == nullptr) {
    *out = input.data();
    return n;
  }
  compressed = true;
  pendingEnd = static_cast<size_t>(n);
  if (auto started = start(*c); !started) {
    startError = started.error();
    return -1;
  }
  return pump(out);
}

sys::Status LayerStream::State::start(const CodecInfo& codec) {
  auto found = DecompressorArgv(codec);
  if (!found) return sys::Fail(found.error());
  argv = std::move(*found);
  sys::Fd inRead, outWrite;
  if (auto piped = sys::Pipe(&inRead, &toChild); !piped) return piped;
  if (auto piped = sys::Pipe(&fromChild, &outWrite); !piped) return piped;
  auto errorFile = sys::MemoryFile("decompressor-errors");
  if (!errorFile) return sys::Fail(errorFile.error());
  errors = std::move(*errorFile);
  for (int end : {toChild.get(), fromChild.get()}) {
    (void)::fcntl(end, F_SETPIPE_SZ, pipeSize);  // a smaller pipe works too
    if (auto set = sys::SetNonblocking(end); !set) return set;
  }
  sigpipe.emplace();
  auto pid = sys::Spawn(argv, sys::Stdio{inRead.get(), outWrite.get(), errors.get()});
  if (!pid) {
    sigpipe.reset();
    return sys::Fail(pid.error());
  }
  child = *pid;
  output.resize(chunkSize);
  return {};
}

// Feeds the decompressor what it takes and returns what it gave, waiting
// for either when neither can go on.
ssize_t LayerStream::State::pump(const void** out) {
  if (child < 0) return -1;
  *out = output.data();
  for (;;) {
    while (toChild) {
      if (pendingAt == pendingEnd) {
        ssize_t n = readBlob();
        if (n < 0) return -1;
        pendingAt = 0;
        pendingEnd = static_cast<size_t>(n);
        if (n == 0) {
          toChild.reset();  // the end of its input
          break;
        }
      }
      ssize_t w = ::write(toChild.get(), input.data() + pendingAt, pendingEnd - pendingAt);
      if (w > 0) {
        pendingAt += static_cast<size_t>(w);
      } else if (errno == EAGAIN) {
        break;
      } else if (errno != EINTR) {
        // It stopped reading (EPIPE): what it wrote is still read; Finish
        // hashes the rest of the blob.
        toChild.reset();
      }
    }
    ssize_t n = ::read(fromChild.get(), output.data(), output.size());
    if (n > 0) return n;
    if (n == 0) {
      outputEnded = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return -1;
    struct pollfd fds[2] = {{fromChild.get(), POLLIN, 0}, {toChild ? toChild.get() : -1, POLLOUT, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return -1;
  }
}

// Ends the decompressor: one whose output has not ended is killed, as
// nothing more of it is read; one whose output ended is done and tells how
// it went.
void LayerStream::State::stop() {
  if (child < 0) return;
  if (!outputEnded) ::kill(child, SIGKILL);
  toChild.reset();
  fromChild.reset();
  auto status = sys::Wait(child);
  child = -1;
  if (outputEnded && status) {
    if (auto failed = sys::WaitStatusError(*status)) {
      std::string said = sys::ChildMessages(errors.get());
      failure = said.empty() ? sys::Errorf("%s: %w", argv[0], *failed) : sys::Error(sys::EscapeUnprintable(said));
    }
  }
  // A write that failed for the stopped reader left a SIGPIPE pending.
  sigpipe.reset();
}

sys::Status LayerStream::Finish() {
  State& s = *s_;
  s.stop();
  while (s.readBlob() > 0) {
  }
  if (s.readError) return sys::Fail(sys::PathError("read", s.blob.path, s.readError));
  if (s.tooLarge)
    return sys::Fail(sys::Errorf("blob %s is larger than the %d bytes its descriptor gives",
                                 sys::QuoteIfNeeded(s.blob.digest), s.blob.size));
  if (std::string got = s.hash.Digest(); got != s.blob.digest)
    return sys::Fail(
        sys::Errorf("blob %s does not match its digest (its content is %s)", sys::QuoteIfNeeded(s.blob.digest), got));
  if (s.blob.size >= 0 && s.total != s.blob.size)
    return sys::Fail(sys::Errorf("blob %s is %d bytes, not the %d its descriptor gives",
                                 sys::QuoteIfNeeded(s.blob.digest), s.total, s.blob.size));
  return {};
}

std::optional<sys::Error> LayerStream::Failure() const {
  if (s_->startError) return s_->startError;
  return s_->failure;
}

}  // namespace image
