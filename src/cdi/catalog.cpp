/*
 * Turns a list of directories into spec entries, one for each candidate file and one for each
 * directory that could not be opened or listed. Scan lists and sorts the names of a directory
 * before it opens any of them, then hands each to readSpec, which judges who may write the file
 * before it reads and parses the text. Failures don't stop the scan: they are stored in the entry,
 * so the caller decides which of them matter.
 */
#include "cdi/catalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cdi/document.h"
#include "sys/dirreader.h"
#include "sys/fd.h"
#include "sys/format.h"
#include "sys/path.h"
#include "sys/quote.h"

namespace cdi {
namespace {

bool writableByOthers(const struct stat& st) { return (st.st_mode & S_IWOTH) != 0; }

// Why the file at `fd`, found as `name` in the directory `dir` (whose own
// status is `dirSt`), may be written by any user; "" when it may not.
// A link to a spec elsewhere is judged where it leads, too: a missing file
// in a directory anyone may write to could be anyone's.
std::string unsafety(int dir, const struct stat& dirSt, const std::string& dirPath, const std::string& name, int fd,
                     const struct stat& st) {
  // The order decides which reason is reported: the listed directory first, then the file itself,
  // then the place a link leads to.
  if (writableByOthers(dirSt))
    return sys::Format("the directory %s is writable by any user", sys::QuoteIfNeeded(dirPath));
  if (writableByOthers(st)) return std::string("it is writable by any user");
  struct stat link;
  if (::fstatat(dir, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) return "";
  char real[4096];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // The kernel gives the path of the file already open, with every link on the way resolved. For a
  // link to /opt/gpu/a.yaml, the directory judged is /opt/gpu. readlink adds no terminating zero,
  // so only the first n bytes count.
  const ssize_t n = ::readlink(self.c_str(), real, sizeof real - 1);
  if (n <= 0) return std::string("where its link leads cannot be told");
  const std::string target = sys::Dir(std::string_view(real, static_cast<size_t>(n)));
  struct stat targetDir;
  if (::stat(target.c_str(), &targetDir) != 0 || writableByOthers(targetDir))
    return sys::Format("it leads to the directory %s, which is writable by any user", sys::QuoteIfNeeded(target));
  return "";
}

// The whole file, up to maxSpecSize.
std::expected<std::string, std::string> readAll(int fd) {
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sys::Format("read: %s", sys::Reason(errno)));
    if (n == 0) return data;
    // Checked before appending, so the text never grows past the limit: a file of exactly 4194304
    // bytes passes, one byte more is refused.
    if (data.size() + static_cast<size_t>(n) > maxSpecSize)
      return std::unexpected(sys::Format("it is larger than %d bytes", maxSpecSize));
    data.append(buf, static_cast<size_t>(n));
  }
}

// Opens relative to `dir`, so the file comes from the very directory whose status is `dirSt`, even
// if its path is renamed meanwhile.
SpecFile readSpec(int dir, const struct stat& dirSt, const std::string& dirPath, const std::string& name) {
  SpecFile f;
  f.path = sys::Join({dirPath, name});
  auto unreadable = [&](std::string why) {
    f.spec = std::unexpected(Because(std::move(why)));
    return std::move(f);
  };
  // Non-blocking, so that a FIFO put there does not hold the run.
  sys::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return unreadable(sys::Format("open: %s", sys::Reason(errno)));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return unreadable(sys::Format("stat: %s", sys::Reason(errno)));
  if (!S_ISREG(st.st_mode)) return unreadable("it is not a regular file");
  f.unsafe = unsafety(dir, dirSt, dirPath, name, fd.get(), st);
  // The spec keeps its default error with an empty reason here; `unsafe` is what tells the caller
  // why.
  if (!f.unsafe.empty()) return f;
  auto text = readAll(fd.get());
  if (!text) return unreadable(text.error());
  auto doc = name.ends_with(".json") ? ParseJson(*text) : ParseYaml(*text);
  if (!doc) return unreadable(doc.error().Message());
  f.spec = ReadSpec(*doc);
  return f;
}

}  // namespace

std::vector<SpecFile> Scan(const std::vector<std::string>& dirs) {
  std::vector<SpecFile> files;
  for (std::size_t priority = 0; priority < dirs.size(); ++priority) {
    const std::string& path = dirs[priority];
    auto unreadableDir = [&](std::string why) {
      SpecFile f;
      f.path = path;
      f.priority = priority;
      f.spec = std::unexpected(Because(std::move(why)));
      files.push_back(std::move(f));
    };
    sys::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A missing directory still uses up its index, so later ones keep their precedence.
    if (!dir && errno == ENOENT) continue;
    struct stat dirSt;
    if (!dir || ::fstat(dir.get(), &dirSt) != 0) {
      unreadableDir(sys::Reason(errno));
      continue;
    }
    std::vector<std::string> names;
    sys::DirReader reader(dir.get());
    sys::DirEntryRef e;
    while (reader.Next(&e)) {
      if (e.type == DT_DIR || !(e.name.ends_with(".json") || e.name.ends_with(".yaml"))) continue;
      // A link to a directory is a subdirectory too.
      struct stat st;
      // A dangling link fails this test, stays listed and becomes an unreadable entry when opened.
      if (e.type == DT_LNK && ::fstatat(dir.get(), std::string(e.name).c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode))
        continue;
      names.emplace_back(e.name);
    }
    // A listing that broke off drops the names gathered so far, so a partial directory is not
    // taken for a whole one.
    if (auto failed = reader.Failure(path)) {
      unreadableDir(failed->Message());
      continue;
    }
    // Directory order is arbitrary; sorting makes results repeatable, bytewise, so "10.json"
    // precedes "9.json".
    std::ranges::sort(names);
    for (const std::string& name : names) {
      files.push_back(readSpec(dir.get(), dirSt, path, name));
      files.back().priority = priority;
    }
  }
  return files;
}

}  // namespace cdi
