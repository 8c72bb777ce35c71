/*
 * Finds how far a process tree has read into a file by looking only at /proc. ReadOffset goes from
 * the root process through its descendants, compares the file behind each descriptor with the
 * wanted one, and takes the position from the matching fdinfo entry. Processes can end while this
 * runs, so whatever cannot be opened or listed counts as empty instead of failing the search.
 */
#include "sys/fdinfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "sys/fd.h"
#include "sys/fs.h"

namespace sys {
namespace {

std::string readSmallFile(const std::string& path) {
  std::string text;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

std::string procPath(pid_t pid, std::string_view rest) {
  std::string path = "/proc/";
  path.append(std::to_string(pid)).append(rest);
  return path;
}

std::vector<std::string> numericEntries(const std::string& dir) {
  std::vector<std::string> names;
  if (auto entries = ReadDir(dir))
    for (auto& e : *entries)
      if (!e.name.empty() && e.name.find_first_not_of("0123456789") == std::string::npos)
        names.push_back(std::move(e.name));
  return names;
}

// The children of every thread of `pid`. Kernels without the children files
// (CONFIG_PROC_CHILDREN) leave the tree at its root.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> kids;
  for (const std::string& tid : numericEntries(procPath(pid, "/task"))) {
    std::string list = readSmallFile(procPath(pid, "/task/").append(tid).append("/children"));
    const char* p = list.data();
    const char* end = p + list.size();
    while (p < end) {
      pid_t kid = 0;
      auto [next, ec] = std::from_chars(p, end, kid);
      if (ec == std::errc()) kids.push_back(kid);
      // In "12 34 " parsing 12 stops at the space, and the + 1 lands on 34. Where no number
      // starts, next stays at p, so the + 1 also keeps the loop from standing still.
      p = next + 1;
    }
  }
  return kids;
}

std::optional<std::uint64_t> positionOf(const std::string& fdinfo) {
  std::string text = readSmallFile(fdinfo);
  std::string_view v = text;
  if (!v.starts_with("pos:")) return std::nullopt;
  // For "pos:\t3000" this leaves the tab and the digits. from_chars skips no whitespace itself, so
  // the loop below strips it first.
  v.remove_prefix(4);
  while (!v.empty() && (v.front() == '\t' || v.front() == ' ')) v.remove_prefix(1);
  std::uint64_t pos = 0;
  if (std::from_chars(v.data(), v.data() + v.size(), pos).ec != std::errc()) return std::nullopt;
  return pos;
}

}  // namespace

std::optional<std::uint64_t> ReadOffset(pid_t root, const struct stat& file) {
  std::optional<std::uint64_t> best;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    pid_t pid = pending.back();
    pending.pop_back();
    for (const std::string& fd : numericEntries(procPath(pid, "/fd"))) {
      struct stat st;
      // stat follows the /proc link to the open file itself, so a file renamed since it was opened
      // still matches. A descriptor closed meanwhile fails here and is passed over.
      if (::stat(procPath(pid, "/fd/").append(fd).c_str(), &st) != 0 || st.st_dev != file.st_dev ||
          st.st_ino != file.st_ino)
        continue;
      // A position of 0 still sets `best`, which keeps "open but unread" apart from nullopt.
      if (auto pos = positionOf(procPath(pid, "/fdinfo/").append(fd))) best = std::max(best.value_or(0), *pos);
    }
    std::vector<pid_t> kids = childrenOf(pid);
    pending.insert(pending.end(), kids.begin(), kids.end());
  }
  return best;
}

}  // namespace sys
