// The lexical path functions. Clean is idempotent and leaves no "//", no "."
// element (except the whole path "."), no trailing "/" except for "/" and no
// ".." that could still be resolved; Join is Clean of the non-empty elements
// put together with "/"; Dir, Base and Ext keep to their shapes.
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "sys/path.h"

namespace {

// Splits at every "/" and keeps empty pieces: "a//b" gives "a", "" and "b", and the empty text
// gives one empty element. The results are views into `p`, so its text must outlive them.
std::vector<std::string_view> elements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // With `<=` a trailing slash still yields its last, empty element: for "a/" the second round
  // starts at 2, the size, and pushes "".
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    out.push_back(p.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

void clean(std::string_view in) {
  std::string c = sys::Clean(in);
  // Has to come before the checks that read c[0].
  fuzz::check(!c.empty(), "Clean gave the empty path");
  fuzz::check(sys::Clean(c) == c, "Clean is not idempotent", c);
  fuzz::check(c.find("//") == std::string::npos, "Clean left //", c);
  fuzz::check(c == "/" || !c.ends_with('/'), "Clean left a trailing /", c);
  fuzz::check((c[0] == '/') == (!in.empty() && in[0] == '/'), "Clean changed whether the path is rooted", c);
  // The one result allowed to hold a "." element, so it must leave before the loop that forbids
  // them.
  if (c == ".") return;
  bool rooted = c[0] == '/';
  std::vector<std::string_view> el = elements(rooted ? std::string_view(c).substr(1) : std::string_view(c));
  bool named = false;  // a name has been seen, so ".." may no longer follow
  for (std::string_view e : el) {
    // Without its root "/" is the empty text, which comes back as one empty element and would fail
    // the next check.
    if (c == "/") break;
    fuzz::check(!e.empty() && e != ".", "Clean left an empty or . element", c);
    if (e == "..") {
      fuzz::check(!rooted, "Clean left .. after the root", c);
      fuzz::check(!named, "Clean left a .. that cancels a name", c);
    } else {
      named = true;
    }
  }
}

// Needs one to three parts, since the default case below reads parts[2].
void join(const std::vector<std::string>& parts) {
  std::string all;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    // No separator goes before the first non-empty part, which would turn a relative path into a
    // rooted one; "", "a", "b" gives "a/b".
    if (!all.empty()) all.push_back('/');
    all += p;
  }
  std::string j;
  switch (parts.size()) {
    case 1: j = sys::Join({parts[0]}); break;
    case 2: j = sys::Join({parts[0], parts[1]}); break;
    default: j = sys::Join({parts[0], parts[1], parts[2]}); break;
  }
  // Clean never gives an empty path, so parts that are all empty need their own expectation: Join
  // must return "".
  fuzz::check(all.empty() ? j.empty() : j == sys::Clean(all), "Join is not Clean of the joined elements", j);
}

void shapes(std::string_view in) {
  std::string base = sys::Base(in);
  fuzz::check(base == "/" || (!base.empty() && base.find('/') == std::string::npos), "Base is not one element", base);
  std::string dir = sys::Dir(in);
  fuzz::check(sys::Clean(dir) == dir, "Dir is not clean", dir);
  std::string_view ext = sys::Ext(in);
  fuzz::check(ext.empty() || (ext[0] == '.' && in.ends_with(ext) && ext.find('/') == std::string_view::npos),
              "Ext is not a suffix of the last element starting with .", ext);
  // The search skips the leading dot; for an empty `ext` it starts past the end, finds nothing and
  // passes.
  fuzz::check(ext.find('.', 1) == std::string_view::npos, "Ext is not from the last dot", ext);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::bytes(data, size);
  clean(in);
  shapes(in);
  std::vector<std::string> parts = fuzz::splitNul(in, 3);
  for (const std::string& p : parts) clean(p);
  join(parts);
  return 0;
}
