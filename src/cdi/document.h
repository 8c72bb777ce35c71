// A spec file's text as a tree, from JSON or from YAML. Both parsers build
// the same small tree, bounded in depth and with unique keys, so one reader
// (specfile.h) judges what a spec holds whatever it was written in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/error.h"

namespace cdi {

struct Member;

struct Node {
  enum class Kind { Null, Scalar, Sequence, Mapping };
  Kind kind = Kind::Null;
  // A scalar written as a string: a JSON string, or a quoted YAML scalar,
  // or one tagged !!str. Plain scalars (numbers, booleans, YAML's unquoted
  // words) serve a text field as written, and only they an integer field.
  bool quoted = false;
  std::string text;
  std::vector<Node> items;      // Sequence
  std::vector<Member> members;  // Mapping, keys unique, in the order written
};

struct Member {
  std::string key;
  Node value;
};

// Deeper than any spec needs; a tree this deep is not a spec.
inline constexpr std::size_t maxDepth = 32;

// The document, or a line that says where it breaks: "invalid JSON at line
// L, column C", "invalid YAML at line L, column C: PROBLEM", a depth beyond
// maxDepth, a key written twice, a YAML alias, a second YAML document.
sys::Result<Node> ParseJson(std::string_view text);
sys::Result<Node> ParseYaml(std::string_view text);

}  // namespace cdi
