// Starting bwrap and reporting how it ended.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "engine/internal.h"
#include "engine/spec.h"
#include "sys/fs.h"
#include "sys/proc.h"

namespace engine {
namespace {

// The child's side of the streams, and the threads that copy between a pipe
// and a sink or source that is not a file of ours.
class Streams {
 public:
  ~Streams() { Finish(); }

  sys::Status Output(const std::optional<Sink>& sink, int* childFd) {
    if (!sink) return {};
    if (auto* file = std::get_if<FileRef>(&*sink)) {
      *childFd = file->fd;
      return {};
    }
    sys::Fd readEnd, writeEnd;
    if (auto ok = sys::Pipe(&readEnd, &writeEnd); !ok) return ok;
    *childFd = writeEnd.get();
    childEnds_.push_back(std::move(writeEnd));
    const auto& write = std::get<std::function<void(std::string_view)>>(*sink);
    threads_.emplace_back([fd = std::move(readEnd), &write] {
      char buf[16384];
      for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0)
          write(std::string_view(buf, static_cast<size_t>(n)));
        else if (n == 0 || errno != EINTR)
          break;
      }
    });
    return {};
  }

  sys::Status Input(const std::optional<Source>& source, int* childFd) {
    if (!source) return {};
    if (auto* file = std::get_if<FileRef>(&*source)) {
      *childFd = file->fd;
      return {};
    }
    sys::Fd readEnd, writeEnd;
    if (auto ok = sys::Pipe(&readEnd, &writeEnd); !ok) return ok;
    *childFd = readEnd.get();
    childEnds_.push_back(std::move(readEnd));
    const std::string& data = std::get<std::string>(*source);
    threads_.emplace_back([fd = std::move(writeEnd), &data] {
      // A child that stops reading early must end the copy with EPIPE, not
      // end this process with SIGPIPE; the signal goes to this thread only.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      sys::WriteAll(fd.get(), data);
    });
    return {};
  }

  // Once the child runs, our copies of its pipe ends must go, or the
  // copying threads would never see the end of the stream.
  void Started() { childEnds_.clear(); }

  void Finish() {
    childEnds_.clear();
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  std::vector<sys::Fd> childEnds_;
  std::vector<std::thread> threads_;
};

}  // namespace

sys::Result<int> Bwrap::Run(const RunSpec& spec) const {
  if (auto ok = validate(spec); !ok) return sys::Fail(ok.error());
  auto points = EnsureMountpoints(spec);
  if (!points) return sys::Fail(points.error());
  std::vector<std::string> argv = vectorWith(*this, spec, *points);

  Streams streams;
  sys::Stdio stdio;
  if (auto ok = streams.Output(Stdout, &stdio.out); !ok) return sys::Fail(ok.error());
  if (auto ok = streams.Output(Stderr, &stdio.err); !ok) return sys::Fail(ok.error());
  if (auto ok = streams.Input(Stdin, &stdio.in); !ok) return sys::Fail(ok.error());
  auto pid = sys::Spawn(argv, stdio);
  streams.Started();
  if (!pid) return sys::Fail(pid.error());
  auto status = sys::Wait(*pid);
  streams.Finish();
  if (!status) return sys::Fail(status.error());
  return sys::ExitCode(*status);
}

}  // namespace engine
