/*
 * Rewrites paths as text, with Clean as the shared last step. Join, Dir and Abs put a string
 * together and pass it through Clean, while Base and Ext cut their result straight out of the
 * input. Links are not looked at, so "a/../b" becomes "b" even where a is a link leading
 * elsewhere.
 */
#include "sys/path.h"

#include "sys/fs.h"

namespace sys {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // `floor` is where ".." can no longer back up: after the root, or after
  // leading ".." elements of a relative path.
  size_t floor = out.size();
  size_t i = 0;
  const size_t n = path.size();
  while (i < n) {
    if (path[i] == '/' || (path[i] == '.' && (i + 1 == n || path[i + 1] == '/'))) {
      ++i;  // a separator or a "." element
    } else if (path[i] == '.' && path[i + 1] == '.' && (i + 2 == n || path[i + 2] == '/')) {
      i += 2;
      if (out.size() > floor) {
        // Cuts back to the separator before the last element, or to floor: "a/b" becomes "a", and
        // "/a" becomes "/" because floor is 1 there.
        size_t cut = out.size() - 1;
        while (cut > floor && out[cut] != '/') --cut;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // After "../.." floor is 5, so a following "a/.." takes back just the a.
        floor = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (i < n && path[i] != '/') out.push_back(path[i++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  // Clean would turn the empty string into ".".
  if (joined.empty()) return "";
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  // Keeping the slash makes "/a" give "/"; without it the empty prefix would clean to ".".
  return Clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string_view Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i)
    if (path[i - 1] == '.') return path.substr(i - 1);
  return {};
}

Result<std::string> Abs(std::string_view path) {
  if (!path.empty() && path[0] == '/') return Clean(path);
  auto cwd = Getwd();
  if (!cwd) return Fail(cwd.error());
  return Join({*cwd, path});
}

}  // namespace sys
