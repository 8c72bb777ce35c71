/*
 * Turns path strings into lists of names and back by string work alone; both splitters drop empty
 * and "." parts, and they differ in whether ".." stays in the list or takes back a name.
 */
#include "sys/names.h"

#include <algorithm>

#include "sys/text.h"

namespace sys {

PathNames SplitNames(std::string_view path) {
  PathNames names;
  for (std::string_view part : Split(path, '/'))
    if (!part.empty() && part != ".") names.emplace_back(part);
  return names;
}

std::optional<PathNames> CleanNames(std::string_view path, DotDot rule) {
  PathNames names;
  for (std::string_view part : Split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      names.emplace_back(part);
    } else if (!names.empty()) {
      names.pop_back();
    } else if (rule == DotDot::Refuse) {
      return std::nullopt;
    }
  }
  return names;
}

std::string JoinNames(const PathNames& names, size_t count) {
  std::string p;
  // The default count, npos, shrinks to the list's size here, so the loop stays inside the list.
  count = std::min(count, names.size());
  for (size_t i = 0; i < count; ++i) {
    if (i) p.push_back('/');
    p.append(names[i]);
  }
  return p;
}

std::string RootedPath(const PathNames& names) {
  std::string p(1, '/');
  for (const std::string& n : names) {
    if (p.size() > 1) p.push_back('/');
    p.append(n);
  }
  return p;
}

}  // namespace sys
