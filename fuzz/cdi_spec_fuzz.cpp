// The two spec parsers and the reading of a spec. Whatever the bytes, a
// parse ends with a tree or one line; a tree is never deeper than the limit
// and has no key twice in one mapping; a spec read from it holds only
// devices with valid names, each once, and only KEY=VALUE variables with no
// NUL.
#include <cstdint>
#include <set>
#include <string>

#include "cdi/document.h"
#include "cdi/names.h"
#include "cdi/specfile.h"
#include "fuzz_util.h"

namespace {

void checkTree(const cdi::Node& n, std::size_t depth) {
  fuzz::check(depth <= cdi::maxDepth, "a tree deeper than the limit");
  std::set<std::string> keys;
  for (const auto& [k, v] : n.members) {
    fuzz::check(keys.insert(k).second, "a key twice in one mapping", k);
    checkTree(v, depth + 1);
  }
  for (const cdi::Node& v : n.items) checkTree(v, depth + 1);
}

void checkEnv(const std::vector<std::string>& env) {
  for (const std::string& e : env) {
    const size_t eq = e.find('=');
    fuzz::check(eq != 0 && eq != std::string::npos, "a variable that is not KEY=VALUE", e);
    fuzz::check(e.find('\0') == std::string::npos, "a variable with a NUL", e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(fuzz::bytes(data + 1, size - 1));
  auto doc = data[0] % 2 ? cdi::ParseYaml(text) : cdi::ParseJson(text);
  if (!doc) {
    fuzz::check(doc.error().Message().find('\n') == std::string::npos, "a message of more than one line",
                doc.error().Message());
    return 0;
  }
  checkTree(*doc, 1);
  auto spec = cdi::ReadSpec(*doc);
  if (!spec) return 0;
  fuzz::check(cdi::CheckVendor(spec->kind.vendor).has_value() && cdi::CheckClass(spec->kind.cls).has_value(),
              "a spec of an invalid kind");
  checkEnv(spec->edits.env);
  std::set<std::string> names;
  for (const cdi::Device& d : spec->devices) {
    fuzz::check(cdi::CheckDeviceName(d.name).has_value(), "a device of an invalid name", d.name);
    fuzz::check(names.insert(d.name).second, "a device twice", d.name);
    checkEnv(d.edits.env);
  }
  return 0;
}
