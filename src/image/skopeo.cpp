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
#include "image/transport.h"
#include "sys/dirreader.h"
#include "sys/fd.h"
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
std::uint64_t bytesWritten(const Staging& staging, const std::set<std::string>& standIns) {
  std::uint64_t total = 0;
  for (const char* dir : {"layout", "layout/blobs/sha256", "scratch"}) {
    sys::Fd fd(::openat(staging.fd, dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) continue;
    sys::DirReader reader(fd.get());
    sys::DirEntryRef e;
    while (reader.Next(&e)) {
      struct stat st;
      if (e.type == DT_REG && !standIns.contains(std::string(e.name)) &&
          ::fstatat(fd.get(), std::string(e.name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return total;
}

// The directory `rel` of the staging directory, made when missing and
// opened, never through a link.
sys::Result<sys::Fd> madeIn(const Staging& staging, const std::string& rel, mode_t mode) {
  const std::string path = sys::Join({staging.path, rel});
  if (::mkdirat(staging.fd, rel.c_str(), mode) != 0 && errno != EEXIST)
    return sys::Fail(sys::PathError("mkdir", path, errno));
  sys::Fd fd(::openat(staging.fd, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return sys::Fail(sys::PathError("open", path, errno));
  return fd;
}

// A file of each kept blob's size in the new layout, holding nothing (a
// hole), so that skopeo leaves the blob where it is; their names.
sys::Result<std::set<std::string>> standInsFor(const Staging& staging, const KeptLayers& kept) {
  std::set<std::string> names;
  if (kept.empty()) return names;
  sys::Fd blobs;
  for (const char* dir : {"layout", "layout/blobs", "layout/blobs/sha256"}) {
    auto made = madeIn(staging, dir, sys::UmaskDirMode);
    if (!made) return sys::Fail(made.error());
    blobs = std::move(*made);
  }
  for (const auto& [layer, from] : kept) {
    for (const BlobName& b : from) {
      const std::string hex(digestHex(b.digest));
      if (b.size < 0 || names.contains(hex)) continue;
      const std::string path = sys::Join({staging.path, "layout/blobs/sha256", hex});
      sys::Fd fd(::openat(blobs.get(), hex.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd) return sys::Fail(sys::PathError("open", path, errno));
      if (::ftruncate(fd.get(), b.size) != 0) return sys::Fail(sys::PathError("truncate", path, errno));
      names.emplace(hex);
    }
  }
  return names;
}

// Every `from` in `text` replaced by `to`.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

// The number the staging directory has in skopeo: well above the lowest
// ones, which skopeo gives the pipes of the copy of itself that it starts
// in a user namespace of its own (for a containers storage, as an ordinary
// user), where they take the place of whatever had those numbers.
constexpr int stagingInSkopeo = 9;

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
  if (ref.transport->naming != Naming::Storage || !ref.text.starts_with(prefix)) return Source{ref.text, "", ""};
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
  // The library splits the store's path at commas.
  if (!readable || root.empty() || root.find(',') != std::string::npos) return Source{ref.text, "", ""};
  if (auto images = sys::Stat(sys::Join({root, driver + "-images"})); !images)
    return sys::Fail(sys::Errorf("the storage %s holds no images of the %s driver: %w", root, driver, images.error()));
  std::string ours = sys::Format("[%s@%s/storage+%s/run:%s.imagestore=%s", driver, scratch, scratch, driver, root);
  if (!options.empty()) ours.append(",").append(options);
  ours.append("]");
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

sys::Status copyWithSkopeo(const Reference& ref, const Staging& staging, sys::Passed lock, const FetchOptions& fetch,
                           const LoadObserver& observe, const KeptLayers& kept) {
  if (auto made = madeIn(staging, "scratch", 0700); !made) return sys::Fail(made.error());
  auto standIns = standInsFor(staging, kept);
  if (!standIns) return sys::Fail(standIns.error());
  // skopeo reaches the staging directory through the descriptor it is
  // handed, whatever the directory's name leads to by then. It resolves
  // the name of the destination once, for the policy's scope, and writes
  // below the path it was given.
  const std::vector<sys::Passed> pass{lock, {staging.fd, stagingInSkopeo}};
  const std::string at = sys::Format("/proc/self/fd/%d", stagingInSkopeo);
  const std::string dest = at + "/layout", scratch = at + "/scratch";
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
    if (const std::uint64_t read = bytesWritten(staging, *standIns); read != p.Read) {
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
  // skopeo names the store it opened and the staging directory as it
  // reached them: the user's are the ones they know.
  if (!source->ours.empty()) replaceAll(said, source->ours, source->given);
  replaceAll(said, at + "/", staging.path + "/");
  std::string reason = sys::EscapeUnprintable(said);
  if (reason.empty()) return sys::Fail(sys::Errorf("copying %s failed: %w", shown, *copied.error));
  return sys::Fail(sys::Errorf("copying %s failed: %s", shown, reason));
}

sys::Result<Fetched> fetchWithSkopeo(const Job& job) {
  const BuildEnv& env = job.env;
  if (auto copied = copyWithSkopeo(job.in.ref, env.staging, env.lock, job.in.fetch, env.observe,
                                   env.share.area >= 0 ? keptLayers(env.share.area) : KeptLayers{});
      !copied)
    return sys::Fail(copied.error());
  return Fetched{stagingLayout(env.staging), job.in.ref.transport->kind};
}

}  // namespace image
