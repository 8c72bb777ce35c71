#include "image/skopeo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <chrono>
#include <set>

#include "image/digest.h"
#include "sys/env.h"
#include "sys/format.h"
#include "sys/fs.h"
#include "sys/path.h"
#include "sys/proc.h"
#include "sys/quote.h"
#include "sys/text.h"
#include "sys/watch.h"

namespace image {
namespace {

// The text of a logfmt value in double quotes, as Go's %q writes it.
std::string unquote(std::string_view quoted) {
  std::string out;
  for (size_t i = 0; i < quoted.size(); ++i) {
    char c = quoted[i];
    if (c == '"') break;
    if (c == '\\' && i + 1 < quoted.size()) {
      char e = quoted[++i];
      out.push_back(e == 'n' || e == 't' ? ' ' : e);
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// What skopeo has written so far: it writes each blob to a file in the
// layout's top directory (or its scratch directory), then moves it to
// blobs/sha256. The stand-ins for kept blobs are not its.
std::uint64_t bytesWritten(const std::string& layout, const std::string& scratch,
                           const std::set<std::string>& standIns) {
  std::uint64_t total = 0;
  for (const std::string& dir : {layout, sys::Join({layout, "blobs", "sha256"}), scratch}) {
    auto entries = sys::ReadDir(dir);
    if (!entries) continue;
    for (const sys::DirEntry& e : *entries) {
      struct stat st;
      if (e.type == DT_REG && !standIns.contains(e.name) &&
          ::fstatat(AT_FDCWD, sys::Join({dir, e.name}).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return total;
}

// A file of each kept blob's size in the new layout, holding nothing (a
// hole), so that skopeo leaves the blob where it is; their names.
sys::Result<std::set<std::string>> standInsFor(const std::string& layout, const KeptLayers& kept) {
  std::set<std::string> names;
  if (kept.empty()) return names;
  const std::string blobs = sys::Join({layout, "blobs", "sha256"});
  if (auto made = sys::MkdirAll(blobs, sys::UmaskDirMode); !made) return sys::Fail(made.error());
  for (const auto& [layer, from] : kept) {
    for (const BlobName& b : from) {
      if (b.size < 0 || names.contains(std::string(digestHex(b.digest)))) continue;
      const std::string path = sys::Join({blobs, digestHex(b.digest)});
      sys::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd) return sys::Fail(sys::PathError("open", path, errno));
      if (::ftruncate(fd.get(), b.size) != 0) return sys::Fail(sys::PathError("truncate", path, errno));
      names.emplace(digestHex(b.digest));
    }
  }
  return names;
}

// The stall limit: stallLimit, or for tests KESTRUNE_TEST_STALL_SECONDS.
std::chrono::seconds stallLimitInForce() {
  const std::string seconds = sys::Getenv("KESTRUNE_TEST_STALL_SECONDS");
  if (auto n = sys::ParseInt64(seconds); n && *n > 0) return std::chrono::seconds(*n);
  return stallLimit;
}

// skopeo's command line for the copy of `ref` to the layout `dest`.
std::vector<std::string> skopeoArgv(const Reference& ref, const std::string& scratch, const std::string& dest,
                                    bool verifyTls) {
  std::vector<std::string> argv = {"skopeo", "--tmpdir", scratch, "copy", "--quiet", "--remove-signatures"};
  if (!verifyTls) argv.emplace_back("--src-tls-verify=false");
  argv.push_back(ref.text);
  argv.push_back("oci:" + dest);
  return argv;
}

}  // namespace

std::string skopeoReason(std::string_view output) {
  std::string_view last;
  for (std::string_view line : sys::Split(output, '\n')) {
    if (!sys::TrimSpace(line).empty()) last = sys::TrimSpace(line);
    constexpr std::string_view fatalLine = "level=fatal msg=\"";
    if (size_t at = line.find(fatalLine); at != std::string_view::npos)
      return unquote(line.substr(at + fatalLine.size()));
  }
  return std::string(last);
}

sys::Status copyWithSkopeo(const Reference& ref, const std::string& staging, const std::string& layout,
                           const std::string& scratch, sys::Passed lock, const FetchOptions& fetch,
                           const LoadObserver& observe, const KeptLayers& kept) {
  if (auto made = sys::MkdirAll(scratch, 0700); !made) return made;
  auto standIns = standInsFor(layout, kept);
  if (!standIns) return sys::Fail(standIns.error());
  std::vector<sys::Passed> pass{lock};
  sys::Fd stagingFd;
  // skopeo takes the path of an oci: reference up to its first colon; a
  // store whose path holds one is reached through the staging directory's
  // descriptor instead.
  std::string dest = layout;
  if (layout.find(':') != std::string::npos) {
    stagingFd.reset(::open(staging.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!stagingFd) return sys::Fail(sys::PathError("open", staging, errno));
    const int stagingInChild = lock.as + 1;
    pass.push_back({stagingFd.get(), stagingInChild});
    dest = sys::Format("/proc/self/fd/%d/%s", stagingInChild, layout.substr(layout.rfind('/') + 1));
  }
  const std::vector<std::string> argv = skopeoArgv(ref, scratch, dest, fetch.VerifyTls);
  LoadProgress p;
  p.Doing = LoadProgress::Step::Copying;
  p.Source = ref.text;
  if (observe) observe(p);
  // skopeo waits for ever on a registry that stops sending; once nothing
  // more has arrived for the stall limit, it is stopped, which frees the
  // name for the loads that wait for it.
  using Clock = std::chrono::steady_clock;
  const std::chrono::seconds limit = stallLimitInForce();
  auto lastProgress = Clock::now();
  bool stalled = false;
  const sys::Captured copied = sys::RunWatched(argv, pass, ProgressInterval, [&](pid_t skopeo) {
    if (const std::uint64_t read = bytesWritten(layout, scratch, *standIns); read != p.Read) {
      p.Read = read;
      lastProgress = Clock::now();
    } else if (!stalled && Clock::now() - lastProgress >= limit) {
      stalled = true;
      ::kill(skopeo, SIGKILL);
    }
    if (observe) observe(p);
  });
  const std::string shown = sys::QuoteIfNeeded(ref.text);
  if (stalled)
    return sys::Fail(
        sys::Errorf("copying %s failed: stalled, nothing arrived for %d s", shown, static_cast<int>(limit.count())));
  if (!copied.error) return {};
  std::string reason = sys::EscapeUnprintable(skopeoReason(copied.output));
  if (reason.empty()) return sys::Fail(sys::Errorf("copying %s failed: %w", shown, *copied.error));
  return sys::Fail(sys::Errorf("copying %s failed: %s", shown, reason));
}

}  // namespace image
