// The diagnosis's probe: the sandbox of a run, on the host's own root.
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "engine/internal.h"
#include "sys/format.h"

namespace engine {

sys::Captured Probe(const std::vector<std::string>& command, const std::string& programDir) {
  sys::Captured probed;
  // The host's root holds /proc, /dev, /tmp and /root: nothing is made.
  RunSpec spec{"/", {}, {}, "", command};
  if (auto ok = validate(spec); !ok) {
    probed.error = ok.error();
    return probed;
  }
  // A file, not a pipe: nothing to read while the sandbox runs, and its
  // output and error keep the order in which they were written.
  auto file = sys::MemoryFile("kestrune-probe");
  if (!file) {
    probed.error = file.error();
    return probed;
  }
  sys::Fd out = std::move(*file);
  Bwrap bwrap;
  bwrap.ProgramDir = programDir;
  auto ended = launch(bwrap, spec, asWritten(spec), sys::Stdio{-1, out.get(), out.get()});
  char buffer[4096];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(out.get(), buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    probed.output.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  // A sandbox that could not be set up is explained by bwrap's reason
  // alone, which the diagnosis shows after its own words.
  std::optional<std::string> explained = ended ? std::nullopt : setUpExplanation(ended.error());
  if (explained)
    probed.error = sys::Error(std::move(*explained));
  else if (!ended)
    probed.error = ended.error();
  else if (const std::optional<sys::Error>& why = ended->notStarted)
    probed.error = *why;
  else if (ended->status < 0)
    probed.error = sys::Error("ended by a signal");
  else if (ended->status != 0)
    probed.error = sys::Error(sys::Format("exit status %d", ended->status));
  return probed;
}

}  // namespace engine
