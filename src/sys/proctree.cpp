#include "sys/proctree.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string_view>
#include <unordered_map>

#include "sys/dirreader.h"
#include "sys/fd.h"

namespace sys {
namespace {

struct Entry {
  pid_t parent;
  bool stopped;
};

// The parent and state that /proc/PID/stat gives: "PID (COMM) STATE PPID
// ...", where COMM may hold anything, ")" and spaces included.
bool readStat(int proc, std::string_view pid, Entry* entry) {
  std::string name(pid);
  name += "/stat";
  Fd fd(::openat(proc, name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[1024];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return false;
  std::string_view stat(buf, static_cast<size_t>(n));
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 4 >= stat.size()) return false;
  const char state = stat[close + 2];
  std::string_view rest = stat.substr(close + 4);
  pid_t parent = 0;
  if (std::from_chars(rest.data(), rest.data() + rest.size(), parent).ec != std::errc()) return false;
  *entry = Entry{parent, state == 'T' || state == 't'};
  return true;
}

}  // namespace

std::vector<Descendant> Descendants(pid_t pid) {
  std::vector<Descendant> found;
  Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return found;
  std::unordered_map<pid_t, Entry> all;
  DirReader reader(proc.get());
  DirEntryRef e;
  while (reader.Next(&e)) {
    pid_t p = 0;
    if (std::from_chars(e.name.data(), e.name.data() + e.name.size(), p).ec != std::errc() || p <= 0) continue;
    Entry entry{};
    if (readStat(proc.get(), e.name, &entry)) all.emplace(p, entry);
  }
  for (const auto& [p, entry] : all) {
    // Up the chain of parents; a chain that does not reach `pid` ends at 0
    // (or at a process gone meanwhile).
    pid_t up = entry.parent;
    for (int depth = 0; up > 0 && up != pid && depth < 4096; ++depth) {
      auto it = all.find(up);
      up = it == all.end() ? 0 : it->second.parent;
    }
    if (up == pid) found.push_back({p, entry.stopped});
  }
  return found;
}

}  // namespace sys
