#include "image/config.h"

#include <nlohmann/json.hpp>

#include <cerrno>

#include "image/manifest.h"
#include "sys/format.h"
#include "sys/fs.h"
#include "sys/path.h"

namespace image {
namespace {

using Json = nlohmann::ordered_json;

// bwrap takes every setting and word as a C string: a NUL would cut it short.
bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The member `key` of `obj`; nullptr when it is absent or null, as the
// OCI image format allows for every member read here.
const Json* present(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

sys::Status text(const Json& obj, const char* key, std::string& out, std::string_view what) {
  const Json* v = present(obj, key);
  if (!v) return {};
  if (!v->is_string()) return sys::Fail(sys::Errorf("%s: %s is not a string", what, key));
  out = v->get<std::string>();
  return {};
}

sys::Status words(const Json& obj, const char* key, std::vector<std::string>& out, std::string_view what) {
  const Json* v = present(obj, key);
  if (!v) return {};
  if (!v->is_array()) return sys::Fail(sys::Errorf("%s: %s is not a list of strings", what, key));
  for (const Json& w : *v) {
    if (!w.is_string()) return sys::Fail(sys::Errorf("%s: %s is not a list of strings", what, key));
    const std::string& s = w.get_ref<const std::string&>();
    if (hasNul(s)) return sys::Fail(sys::Errorf("%s: %s word %q holds a NUL", what, key, s));
    out.push_back(s);
  }
  return {};
}

sys::Status environment(const Json& obj, ImageConfig& c, std::string_view what) {
  std::vector<std::string> entries;
  if (auto ok = words(obj, "Env", entries, what); !ok) return ok;
  for (const std::string& e : entries) {
    const size_t eq = e.find('=');
    if (eq == 0 || eq == std::string::npos) return sys::Fail(sys::Errorf("%s: Env entry %q is not KEY=VALUE", what, e));
    c.Env.emplace_back(e.substr(0, eq), e.substr(eq + 1));
  }
  return {};
}

sys::Status labels(const Json& obj, ImageConfig& c, std::string_view what) {
  const Json* v = present(obj, "Labels");
  if (!v) return {};
  if (!v->is_object()) return sys::Fail(sys::Errorf("%s: Labels is not an object", what));
  for (const auto& [key, value] : v->items()) {
    if (!value.is_string()) return sys::Fail(sys::Errorf("%s: label %q is not a string", what, key));
    c.Labels.emplace_back(key, value.get<std::string>());
  }
  return {};
}

}  // namespace

sys::Result<ImageConfig> parseImageConfig(std::string_view blob, std::string_view what) {
  Json doc = Json::parse(blob.begin(), blob.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return sys::Fail(sys::Errorf("%s: not a JSON object", what));
  ImageConfig c;
  if (auto ok = text(doc, "architecture", c.Architecture, what); !ok) return sys::Fail(ok.error());
  if (auto ok = text(doc, "os", c.OS, what); !ok) return sys::Fail(ok.error());
  const Json* run = present(doc, "config");
  if (!run) return c;
  if (!run->is_object()) return sys::Fail(sys::Errorf("%s: config is not an object", what));
  for (auto step : {environment, labels})
    if (auto ok = step(*run, c, what); !ok) return sys::Fail(ok.error());
  if (auto ok = words(*run, "Entrypoint", c.Entrypoint, what); !ok) return sys::Fail(ok.error());
  if (auto ok = words(*run, "Cmd", c.Cmd, what); !ok) return sys::Fail(ok.error());
  if (auto ok = text(*run, "User", c.User, what); !ok) return sys::Fail(ok.error());
  if (auto ok = text(*run, "WorkingDir", c.WorkingDir, what); !ok) return sys::Fail(ok.error());
  if ((!c.WorkingDir.empty() && c.WorkingDir[0] != '/') || hasNul(c.WorkingDir))
    return sys::Fail(sys::Errorf("%s: WorkingDir %q is not an absolute path", what, c.WorkingDir));
  return c;
}

sys::Result<std::optional<ImageConfig>> ReadImageConfig(int dirFd, const std::string& dir) {
  const std::string path = sys::Join({dir, ConfigFile});
  auto blob = sys::ReadRegularFileAt(dirFd, std::string(ConfigFile), path, static_cast<std::size_t>(maxDocument));
  if (!blob) {
    if (blob.error().Is(ENOENT)) return std::nullopt;
    return sys::Fail(blob.error());
  }
  auto config = parseImageConfig(*blob, path);
  if (!config) return sys::Fail(config.error());
  return std::optional<ImageConfig>(std::move(*config));
}

}  // namespace image
