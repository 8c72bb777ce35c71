// Paths as lists of names: what a walk inside a tree takes one at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sys {

// The names of a path's elements, in order: no "" and no ".".
using PathNames = std::vector<std::string>;

// The names of `path`, "" and "." elements dropped, ".." kept: for walks
// that resolve ".." themselves, after the links before it.
PathNames SplitNames(std::string_view path);

// What a lexical ".." does that has no name before it to take back.
enum class DotDot {
  Clamp,   // stays at the top, as ".." at "/" does
  Refuse,  // makes the whole path unusable
};
// The names of `path` with ".." taken against the name before it: a leading
// "/" counts for nothing. nullopt only under DotDot::Refuse.
std::optional<PathNames> CleanNames(std::string_view path, DotDot rule);

// The first `count` names (all of them by default) joined with "/": "usr/lib".
std::string JoinNames(const PathNames& names, size_t count = std::string::npos);
// "/" and the names joined: a path's absolute form inside a root.
std::string RootedPath(const PathNames& names);

}  // namespace sys
