#include "image/skopeo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include "image/digest.h"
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

// What skopeo opens for `ref`: `text`, and where that differs from the
// reference as given, the store part of each, so that skopeo's messages
// can name the user's.
struct Source {
  std::string text;
  std::string ours, given;
};

// A containers storage that the reference names with its driver and root,
// [DRIVER@ROOT+RUNROOT:OPTIONS]REF, is read as an additional image store of
// a storage of our own in `scratch`, which the containers library opens
// read-only: the storage itself is never written, and what opening a
// storage makes (its lock files, its run root) is made in the scratch
// directory, which goes with the staging directory. Only for the drivers
// that read such a store without mounting anything that would outlive
// skopeo: vfs, and overlay in the user namespace skopeo makes for an
// ordinary user. A store without the driver's images directory is refused,
// which the library would make. Anything else is passed as it is.
sys::Result<Source> sourceOf(const Reference& ref, const std::string& scratch) {
  constexpr std::string_view prefix = "containers-storage:[";
  if (ref.transport != Transport::ContainersStorage || !ref.text.starts_with(prefix)) return Source{ref.text, "", ""};
  const std::string_view text = ref.text;
  const size_t close = text.find(']');
  if (close == std::string_view::npos) return Source{ref.text, "", ""};
  // Split as the containers library splits it: the driver before the first
  // "@", the options after the first ":", the run root after the first "+".
  std::string_view specifier = text.substr(prefix.size(), close - prefix.size());
  const size_t at = specifier.find('@');
  if (at == std::string_view::npos) return Source{ref.text, "", ""};
  const std::string driver(specifier.substr(0, at));
  specifier.remove_prefix(at + 1);
  const size_t colon = specifier.find(':');
  const std::string_view options = colon == std::string_view::npos ? "" : specifier.substr(colon + 1);
  const std::string root(specifier.substr(0, std::min(specifier.find('+'), specifier.find(':'))));
  const bool readable = driver == "vfs" || (driver == "overlay" && ::geteuid() != 0);
  // The library splits the store's path at commas, and ours at what splits
  // a reference.
  if (!readable || root.empty() || root.find(',') != std::string::npos ||
      scratch.find_first_of("@+:,]") != std::string::npos)
    return Source{ref.text, "", ""};
  if (auto images = sys::Stat(sys::Join({root, driver + "-images"})); !images)
    return sys::Fail(sys::Errorf("the storage %s holds no images of the %s driver: %w", root, driver, images.error()));
  std::string ours = sys::Format("[%s@%s/storage+%s/run:%s.imagestore=%s", driver, scratch, scratch, driver, root);
  if (!options.empty()) ours += "," + std::string(options);
  ours += "]";
  const std::string given(text.substr(prefix.size() - 1, close + 2 - prefix.size()));
  return Source{"containers-storage:" + ours + std::string(text.substr(close + 1)), ours, given};
}

// skopeo's command line for the copy of `source` to the layout `dest`.
std::vector<std::string> skopeoArgv(const std::string& source, const std::string& scratch, const std::string& dest,
                                    bool verifyTls) {
  std::vector<std::string> argv = {"skopeo", "--tmpdir", scratch, "copy", "--quiet", "--remove-signatures"};
  if (!verifyTls) argv.emplace_back("--src-tls-verify=false");
  argv.push_back(source);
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
  const std::string shown = sys::QuoteIfNeeded(ref.text);
  auto source = sourceOf(ref, scratch);
  if (!source) return sys::Fail(sys::Errorf("copying %s failed: %w", shown, source.error()));
  const std::vector<std::string> argv = skopeoArgv(source->text, scratch, dest, fetch.VerifyTls);
  LoadProgress p;
  p.Doing = LoadProgress::Step::Copying;
  p.Source = ref.text;
  if (observe) observe(p);
  // skopeo waits for ever on a registry that stops sending; once nothing
  // more has arrived for the stall limit, it is stopped, which frees the
  // name for the loads that wait for it. The clock starts with skopeo, not
  // with its first write: a registry that never answers stalls a copy too.
  using Clock = std::chrono::steady_clock;
  const std::chrono::seconds limit = fetch.StallLimit;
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
  if (stalled)
    return sys::Fail(
        sys::Errorf("copying %s failed: stalled, nothing arrived for %d s", shown, static_cast<int>(limit.count())));
  if (!copied.error) return {};
  std::string said = skopeoReason(copied.output);
  // skopeo names the store it opened: the user's is the one they know.
  if (!source->ours.empty())
    for (size_t at = 0; (at = said.find(source->ours, at)) != std::string::npos; at += source->given.size())
      said.replace(at, source->ours.size(), source->given);
  std::string reason = sys::EscapeUnprintable(said);
  if (reason.empty()) return sys::Fail(sys::Errorf("copying %s failed: %w", shown, *copied.error));
  return sys::Fail(sys::Errorf("copying %s failed: %s", shown, reason));
}

}  // namespace image
