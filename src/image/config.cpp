/*
 * Turns an image's config blob into an ImageConfig, or into an error that names the blob and what
 * is wrong with it. parseDocument gets the JSON object; small readers then each move one member
 * into the result, treating absent and null alike and leaving the field as it was. The first
 * failure ends the parse, so no half-filled configuration is returned. The size limits come last,
 * as they need Env, Entrypoint, Cmd and WorkingDir to be filled in. ReadImageConfig puts reading
 * the file from an image's directory in front of this.
 */
#include "image/config.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>

#include "image/manifest.h"
#include "sys/format.h"
#include "sys/fs.h"
#include "sys/path.h"
#include "sys/quote.h"

namespace image {
namespace {

using Json = nlohmann::ordered_json;

// The library's document builder, keeping why a text is not JSON instead
// of throwing it.
struct Builder : nlohmann::detail::json_sax_dom_parser<Json> {
  explicit Builder(Json& doc) : json_sax_dom_parser(doc, /*allow_exceptions_=*/false) {}
  // sax_parse is a template over the handler's type, so this function, which hides the base's, is
  // the one it calls; returning false ends the parse. Id 406 is the library's number overflow,
  // whose message quotes the number from the blob. Fixed words replace it, so {"os":1e999} gives
  // just "number overflow".
  bool parse_error(std::size_t at, const std::string& /*lastRead*/, const nlohmann::detail::exception& e) {
    byte = at;
    reason = e.id == 406 ? "number overflow" : reasonOf(e.what());
    return false;
  }
  // The library's own words, without what it read of the blob, which is the
  // image's: "[json.exception.parse_error.101] parse error at line 1, column
  // 9: syntax error while parsing value - invalid string: ill-formed UTF-8
  // byte; last read: '...'" gives "invalid string: ill-formed UTF-8 byte".
  static std::string reasonOf(std::string_view what) {
    // Each cut is made only where its marker is found, so a message of another shape keeps more of
    // its text instead of being lost.
    if (size_t at = what.find("] "); at != std::string_view::npos) what.remove_prefix(at + 2);
    if (what.starts_with("parse error"))
      if (size_t at = what.find(": "); at != std::string_view::npos) what.remove_prefix(at + 2);
    // Without the marker, find gives npos and substr keeps the whole text.
    what = what.substr(0, what.find("; last read: "));
    if (what.starts_with("syntax error"))
      if (size_t at = what.find(" - "); at != std::string_view::npos) what.remove_prefix(at + 3);
    return sys::EscapeUnprintable(what);
  }
  std::size_t byte = 0;
  std::string reason;
};

// The document `blob` holds, or why it holds none.
sys::Result<Json> parseDocument(std::string_view blob, std::string_view what) {
  Json doc;
  Builder builder(doc);
  // The parser counts the end of input as one more byte read, so the position is held to the
  // blob's size: an empty blob is reported at byte 0.
  if (!Json::sax_parse(blob.begin(), blob.end(), &builder) || doc.is_discarded())
    return sys::Fail(sys::Errorf("%s: not valid JSON at byte %d: %s", what,
                                 static_cast<std::int64_t>(std::min(builder.byte, blob.size())), builder.reason));
  if (!doc.is_object()) return sys::Fail(sys::Errorf("%s: not a JSON object", what));
  return doc;
}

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

// Appends in the list's order and keeps empty words. On failure the words before the bad one stay
// in `out`, so a caller must not use it then.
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
    // Split at the first "=": "B=x=y" gives the key B and the value "x=y", and "A=" an empty
    // value, while "=x" and "A" are refused. A repeated key is kept each time, in order.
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
  // ordered_json iterates in the order of the blob, which c.Labels thus keeps. Labels do not count
  // towards the limits of fitsASandbox.
  for (const auto& [key, value] : v->items()) {
    if (!value.is_string()) return sys::Fail(sys::Errorf("%s: label %q is not a string", what, key));
    c.Labels.emplace_back(key, value.get<std::string>());
  }
  return {};
}

// Refuses what no sandbox could be given: more Env entries or words than
// bwrap takes, an entry or word longer than the kernel passes, more bytes
// than a program's arguments and environment may take.
sys::Status fitsASandbox(const ImageConfig& c, std::string_view what) {
  if (c.Env.size() > maxEnvEntries)
    return sys::Fail(sys::Errorf("%s: %d Env entries; a sandbox takes at most %d", what,
                                 static_cast<std::int64_t>(c.Env.size()), static_cast<std::int64_t>(maxEnvEntries)));
  if (const size_t words = c.Entrypoint.size() + c.Cmd.size(); words > maxCommandWords)
    return sys::Fail(sys::Errorf("%s: Entrypoint and Cmd hold %d words; a sandbox takes at most %d", what,
                                 static_cast<std::int64_t>(words), static_cast<std::int64_t>(maxCommandWords)));
  auto tooLong = [&](std::string_view which, size_t length) {
    return sys::Fail(sys::Errorf("%s: %s is %d bytes long; the kernel passes at most %d as one", what, which,
                                 static_cast<std::int64_t>(length), static_cast<std::int64_t>(maxArgumentBytes)));
  };
  // Counts every string with its NUL. The sum cannot overflow, because the counts are checked
  // above and each length before it is added: at most 2,000 strings of 131,072 bytes.
  size_t total = 0;
  for (const auto& [key, value] : c.Env) {
    // The length as KEY=VALUE: A=1 is 3 bytes and adds 4 to the total.
    const size_t length = key.size() + 1 + value.size();
    if (length > maxArgumentBytes) return tooLong(sys::Format("Env entry %q", key), length);
    total += length + 1;
  }
  // The pairs hold pointers, so the word lists are not copied. Entrypoint and Cmd are numbered
  // separately, from 1, in messages.
  for (const auto& [list, name] : {std::pair{&c.Entrypoint, "Entrypoint"}, std::pair{&c.Cmd, "Cmd"}}) {
    for (size_t i = 0; i < list->size(); ++i) {
      const size_t length = (*list)[i].size();
      if (length > maxArgumentBytes)
        return tooLong(sys::Format("%s word %d", name, static_cast<std::int64_t>(i + 1)), length);
      total += length + 1;
    }
  }
  if (c.WorkingDir.size() > maxWorkingDirBytes)
    return sys::Fail(sys::Errorf("%s: WorkingDir is %d bytes long; a sandbox can change only to one of at most %d",
                                 what, static_cast<std::int64_t>(c.WorkingDir.size()),
                                 static_cast<std::int64_t>(maxWorkingDirBytes)));
  // A total of exactly the limit passes: seven Env entries that take 131,072 bytes each with their
  // NULs make 917,504, and words of 130,000 and 1,070 bytes with two NULs add 131,072, which gives
  // 1,048,576.
  if (total > maxCommandBytes)
    return sys::Fail(sys::Errorf("%s: Env, Entrypoint and Cmd hold %d bytes; a sandbox takes at most %d", what,
                                 static_cast<std::int64_t>(total), static_cast<std::int64_t>(maxCommandBytes)));
  return {};
}

}  // namespace

sys::Result<ImageConfig> parseImageConfig(std::string_view blob, std::string_view what) {
  auto parsed = parseDocument(blob, what);
  if (!parsed) return sys::Fail(parsed.error());
  const Json& doc = *parsed;
  ImageConfig c;
  if (auto ok = text(doc, "architecture", c.Architecture, what); !ok) return sys::Fail(ok.error());
  if (auto ok = text(doc, "os", c.OS, what); !ok) return sys::Fail(ok.error());
  const Json* run = present(doc, "config");
  // A blob without a config member is no error: the result then has at most its architecture and
  // OS set.
  if (!run) return c;
  if (!run->is_object()) return sys::Fail(sys::Errorf("%s: config is not an object", what));
  for (auto step : {environment, labels})
    if (auto ok = step(*run, c, what); !ok) return sys::Fail(ok.error());
  if (auto ok = words(*run, "Entrypoint", c.Entrypoint, what); !ok) return sys::Fail(ok.error());
  if (auto ok = words(*run, "Cmd", c.Cmd, what); !ok) return sys::Fail(ok.error());
  if (auto ok = text(*run, "User", c.User, what); !ok) return sys::Fail(ok.error());
  if (auto ok = text(*run, "WorkingDir", c.WorkingDir, what); !ok) return sys::Fail(ok.error());
  // An empty WorkingDir counts as unset and passes. The NUL test is needed here because text,
  // unlike words, lets a NUL through.
  if ((!c.WorkingDir.empty() && c.WorkingDir[0] != '/') || hasNul(c.WorkingDir))
    return sys::Fail(sys::Errorf("%s: WorkingDir %q is not an absolute path", what, c.WorkingDir));
  if (auto fits = fitsASandbox(c, what); !fits) return sys::Fail(fits.error());
  return c;
}

sys::Result<std::optional<ImageConfig>> ReadImageConfig(int dirFd, const std::string& dir) {
  const std::string path = sys::Join({dir, ConfigFile});
  auto blob = sys::ReadRegularFileAt(dirFd, std::string(ConfigFile), path, static_cast<std::size_t>(maxDocument));
  if (!blob) {
    // A missing file means an image without a configuration, so the caller gets nullopt. Other
    // read errors, and a file that does not parse, are failures.
    if (blob.error().Is(ENOENT)) return std::nullopt;
    return sys::Fail(blob.error());
  }
  auto config = parseImageConfig(*blob, path);
  if (!config) return sys::Fail(config.error());
  return std::optional<ImageConfig>(std::move(*config));
}

}  // namespace image
