// Unpacking an archive with the host's tar. tar unpacks into the directory
// it is handed as a descriptor (a /proc/self/fd name), never through the
// staging directory's name, which another member of a group's store may swap
// for a link meanwhile; its own working directory, and its decompressor's,
// stay the caller's. Its position in an archive file comes from /proc, from
// its (or its decompressor's) descriptor for the archive, so no byte of the
// archive passes through kestrune, and an import that nobody watches runs
// exactly as before.
#include "image/tar.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "image/assemble.h"
#include "image/devices.h"
#include "image/transport.h"
#include "sys/fdinfo.h"
#include "sys/format.h"
#include "sys/path.h"
#include "sys/quote.h"
#include "sys/text.h"
#include "sys/watch.h"

namespace image {

namespace {

// How often a tar that may be stopped is asked about.
constexpr std::chrono::milliseconds stopInterval{20};

// Runs tar as sys::RunCombined does. With an observer, and an archive that
// is a regular file, it also tells the observer how far tar has read it, a
// few times a second while tar runs. With `stop`, asks it often while tar
// runs, and kills tar once it says so: `*stopped` then tells.
sys::Captured runTar(const std::vector<std::string>& argv, const std::vector<sys::Passed>& pass,
                     const std::string& archive, const LoadObserver& observe, const std::function<bool()>& stop,
                     bool* stopped) {
  struct stat file;
  const bool watched = observe && ::stat(archive.c_str(), &file) == 0 && S_ISREG(file.st_mode);
  if (!watched && !stop) return sys::RunCombined(argv, pass);
  using Clock = std::chrono::steady_clock;
  auto nextReport = Clock::now();
  bool killed = false;
  auto done = sys::RunWatched(argv, pass, stop ? stopInterval : ProgressInterval, [&](pid_t tar) {
    if (stop && !killed && stop()) {
      killed = true;
      ::kill(tar, SIGKILL);
    }
    if (!watched || Clock::now() < nextReport) return;
    nextReport = Clock::now() + ProgressInterval;
    if (auto read = sys::ReadOffset(tar, file)) {
      LoadProgress p;
      p.Read = *read;
      p.Size = static_cast<std::uint64_t>(file.st_size);
      observe(p);
    }
  });
  if (stopped) *stopped = killed;
  return done;
}

// How tar unpacks, for every user alike. The files belong to the caller and
// get the modes tar gives anyone but root: under the caller's umask, without
// set-user-ID, set-group-ID and sticky bits, so that a store others can
// reach holds neither set-user-ID programs nor directories all may write.
// Everything the archive holds below dev/ is left out, however the names are
// written, but dev itself is made: the sandbox mounts its own /dev over it,
// and as an ordinary user tar could not make the device nodes that rootfs
// archives keep there. Device nodes elsewhere still fail such an import.
std::vector<std::string> tarArgv(const std::string& archive, const std::string& rootfs) {
  return {"tar",
          "--no-same-owner",
          "--no-same-permissions",
          "--anchored",
          "--no-wildcards-match-slash",
          "--exclude=dev/*",
          "--exclude=./dev/*",
          "--exclude=/dev/*",
          "-xf",
          archive,
          "-C",
          rootfs};
}

// A failing tar can print a line per member (tens of thousands when the disk
// is full); the first lines tell what went wrong.
constexpr size_t shownTarLines = 20;

// tar's output as the error shows it: trimmed, the first lines, and a line
// that counts the others. The lines name the archive's members, which are
// the archive maker's text: nothing unprintable of them is shown raw.
std::string shownOutput(std::string_view output) {
  output = sys::TrimSpace(output);
  std::string shown;
  size_t lines = 0;
  for (std::string_view line : sys::Split(output, '\n')) {
    if (lines == shownTarLines) break;
    if (lines++ > 0) shown.push_back('\n');
    shown += sys::EscapeUnprintable(line);
  }
  const auto all = static_cast<long long>(std::count(output.begin(), output.end(), '\n') + 1);
  const long long left = all - static_cast<long long>(lines);
  if (left <= 0) return shown;
  return sys::Format("%s\n(%d more line%s of tar's output left out)", shown, left, left == 1 ? "" : "s");
}

}  // namespace

sys::Status unpackWithTar(const std::string& archive, const std::string& source, int rootfsFd,
                          const std::string& rootfs, const sys::Passed& lock, const LoadObserver& observe,
                          const std::function<bool()>& stop, bool* stopped, Hasher* inputHash) {
  const sys::Passed tree{rootfsFd, lock.as + 1};
  const std::vector<std::string> argv = tarArgv(archive, sys::Format("/proc/self/fd/%d", tree.as));
  auto tar = archive == StandardInput ? runTarOnInput(argv, {lock, tree}, observe, inputHash)
                                      : runTar(argv, {lock, tree}, archive, observe, stop, stopped);
  if (stopped && *stopped) return {};
  if (tar.error)
    return sys::Fail(
        sys::Errorf("unpacking %s failed: %w\n%s", sys::QuoteIfNeeded(source), *tar.error, shownOutput(tar.output)));
  if (::geteuid() == 0) return removeDeviceNodes(rootfsFd, rootfs);
  return {};
}

sys::Status unpackInStaging(const Staging& staging, const std::string& archive, const std::string& source,
                            const sys::Passed& lock, const LoadObserver& observe, const std::function<bool()>& stop,
                            bool* stopped, Hasher* inputHash) {
  auto rootfs = openInStaging(staging, "rootfs");
  if (!rootfs) return sys::Fail(rootfs.error());
  return unpackWithTar(archive, source, rootfs->get(), sys::Join({staging.path, "rootfs"}), lock, observe, stop,
                       stopped, inputHash);
}

sys::Result<Fetched> fetchWithTar(const Job& job) {
  if (auto unpacked = unpackInStaging(job.env.staging, job.in.ref.path, job.shown, job.env.lock, job.env.observe);
      !unpacked)
    return sys::Fail(unpacked.error());
  auto layout = moveToLayout(job.env.staging);
  if (!layout) return sys::Fail(layout.error());
  return Fetched{std::move(*layout), job.in.ref.transport->kind};
}

}  // namespace image
