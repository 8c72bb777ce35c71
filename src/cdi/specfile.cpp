/*
 * Turns the tree of a parsed document into a Spec, or into an Unreadable that says why it is none.
 * ReadSpec gathers the device names and the kind first, so that a later refusal can still carry
 * them, then judges the version, then the kind, and last has readBody walk the fields. One Reader
 * serves the whole walk: its methods follow the nesting of the format, pass down a path such as
 * devices[0].containerEdits.env for the messages, and return false on the first error, whose text
 * waits in Reader::error. Unknown fields do not stop the walk; their paths gather on the device or
 * the spec.
 */
#include "cdi/specfile.h"

#include <algorithm>
#include <array>
#include <limits>
#include <ranges>
#include <set>

#include "sys/format.h"
#include "sys/quote.h"

namespace cdi {
namespace {

// Matched as exact text, so "0.5" is refused. The last entry has to agree with newestVersion and
// with the numbers in NewerVersion; a new version has to be added in all three places.
constexpr std::array<std::string_view, 6> knownVersions = {"0.3.0", "0.4.0", "0.5.0", "0.6.0", "0.7.0", "0.8.0"};
constexpr std::array<std::string_view, 6> hookNames = {"prestart",       "createRuntime", "createContainer",
                                                       "startContainer", "poststart",     "poststop"};

// An empty `where` gives the bare key without a leading dot; otherwise "devices[0]" and "name"
// give "devices[0].name".
std::string field(const std::string& where, std::string_view key) {
  return where.empty() ? std::string(key) : where + "." + std::string(key);
}
std::string item(const std::string& where, std::size_t i) { return where + "[" + std::to_string(i) + "]"; }

// An integer as YAML and JSON write one: decimal with an optional sign, or
// 0x hexadecimal, 0o or 0-prefixed octal.
std::optional<std::int64_t> integerOf(std::string_view s) {
  // The sign comes off before the prefix is looked at, so -0x10 is -16. A second sign is met as a
  // digit below and refused.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // More than two characters are asked for so that a digit follows the prefix. A bare "0x" drops
  // to the octal branch, where the x is refused as a digit.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X' || s[1] == 'o')) {
    base = s[1] == 'o' ? 8 : 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    // "010" becomes 8 and "08" is refused, while a lone "0" is too short for this branch and stays
    // decimal.
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : 99;
    // 99 lies above the three bases, so this one test refuses foreign characters as well as digits
    // too large for the base, such as an 8 in octal.
    if (d >= base) return std::nullopt;
    // Tested before multiplying, since unsigned arithmetic would wrap unnoticed. With v at
    // 1844674407370955161 in base 10, a next digit 5 just fits and a 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / static_cast<unsigned>(base))
      return std::nullopt;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  constexpr std::uint64_t maxPositive = std::numeric_limits<std::int64_t>::max();
  if (!negative) return v <= maxPositive ? std::optional<std::int64_t>(static_cast<std::int64_t>(v)) : std::nullopt;
  // The negative range reaches one further than the positive: 9223372036854775808 is allowed after
  // a minus. That magnitude does not fit an int64 before negation, so the minimum is returned
  // directly.
  if (v > maxPositive + 1) return std::nullopt;
  return v == maxPositive + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
}

// Reads the fields of a spec, stopping at the first that is malformed; the
// fields it does not know go to the list in effect.
class Reader {
 public:
  std::string error;  // why the CDI spec is malformed, once a field was

  // A null leaves `out` as it was, so a null field reads like an absent one, and required fields
  // are caught later by being empty. Unquoted scalars pass too: a YAML name of 0 gives "0".
  bool text(const Node& n, const std::string& where, std::string& out) {
    if (n.kind == Node::Kind::Null) return true;
    if (n.kind != Node::Kind::Scalar) return fail(sys::Format("%s is not a text", where));
    // Paths and variables reach bwrap as C strings.
    if (n.text.find('\0') != std::string::npos) return fail(sys::Format("%s holds a NUL: %q", where, n.text));
    out = n.text;
    return true;
  }
  // A quoted number is refused, so "195" in JSON is no integer. Both bounds are inclusive, and
  // `out` changes only once the value has passed; a null keeps the caller's default.
  bool integer(const Node& n, const std::string& where, std::int64_t& out, std::int64_t low, std::int64_t high) {
    if (n.kind == Node::Kind::Null) return true;
    const std::optional<std::int64_t> v = n.kind == Node::Kind::Scalar && !n.quoted ? integerOf(n.text) : std::nullopt;
    if (!v || *v < low || *v > high) return fail(sys::Format("%s is not an integer from %d to %d", where, low, high));
    out = *v;
    return true;
  }
  // The element is appended before it is read, so a null item stays in the list as an empty text.
  bool texts(const Node& n, const std::string& where, std::vector<std::string>& out) {
    if (n.kind == Node::Kind::Null) return true;
    if (n.kind != Node::Kind::Sequence) return fail(sys::Format("%s is not a list", where));
    for (std::size_t i = 0; i < n.items.size(); ++i)
      if (!text(n.items[i], item(where, i), out.emplace_back())) return false;
    return true;
  }
  // Values are checked and then dropped. Keys are free text here, hence the quoting in the path.
  bool textMap(const Node& n, const std::string& where) {
    if (n.kind == Node::Kind::Null) return true;
    if (n.kind != Node::Kind::Mapping) return fail(sys::Format("%s is not a mapping", where));
    std::string ignored;
    for (const auto& [k, v] : n.members)
      if (!text(v, field(where, sys::QuoteIfNeeded(k)), ignored)) return false;
    return true;
  }
  // A null passes as a list, and callers go on to loop over its items, so a null node must have
  // none.
  bool list(const Node& n, const std::string& where) {
    return n.kind == Node::Kind::Null || n.kind == Node::Kind::Sequence || fail(sys::Format("%s is not a list", where));
  }
  // Unlike list(), this refuses a null, so a null entry among the devices or mounts is an error.
  // edits() lets a null through before calling it.
  bool mapping(const Node& n, const std::string& where) {
    return n.kind == Node::Kind::Mapping || fail(sys::Format("%s is not a mapping", where));
  }
  // The first '=' decides: "A=" and "A=b=c" pass, "=1" and "A" do not. A null item, left empty by
  // texts(), is refused here for want of a '='.
  bool env(const Node& n, const std::string& where, std::vector<std::string>& out) {
    if (!texts(n, where, out)) return false;
    for (const std::string& e : out)
      if (const size_t eq = e.find('='); eq == 0 || eq == std::string::npos)
        return fail(sys::Format("%s: %q is not KEY=VALUE", where, e));
    return true;
  }
  void unknown(std::vector<std::string>& to, const std::string& where) { to.push_back(where); }

  bool deviceNode(const Node& n, const std::string& where, DeviceNodeEdit& d, std::vector<std::string>& unk) {
    if (!mapping(n, where)) return false;
    std::int64_t ignored = 0;
    constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
    // Held as an int64 so that 4294967295 can serve as an upper bound while -1 is still seen as
    // negative and refused.
    constexpr std::int64_t uint32Max = std::numeric_limits<std::uint32_t>::max();
    for (const auto& [k, v] : n.members) {
      const std::string at = field(where, k);
      bool ok = true;
      if (k == "path")
        ok = text(v, at, d.path);
      else if (k == "hostPath")
        ok = text(v, at, d.hostPath);
      else if (k == "type")
        ok = text(v, at, d.type);
      else if (k == "major")
        ok = integer(v, at, d.major, int64Min, int64Max);
      else if (k == "minor")
        ok = integer(v, at, d.minor, int64Min, int64Max);
      else if (k == "permissions")
        ok = text(v, at, d.permissions);
      else if (k == "fileMode" || k == "uid" || k == "gid")
        ok = integer(v, at, ignored, 0, uint32Max);
      else
        unknown(unk, at);
      if (!ok) return false;
    }
    // Checked after the loop because keys come in any order. A missing path and a null one both
    // end up empty here.
    if (d.path.empty()) return fail(sys::Format("%s has no path", where));
    if (!d.type.empty() && d.type != "c" && d.type != "u" && d.type != "b" && d.type != "p")
      return fail(sys::Format("%s.type %q is none of b, c, u and p", where, d.type));
    // An absent or empty text passes, and so do repeated letters such as "rr"; only the set of
    // letters is checked.
    if (d.permissions.find_first_not_of("rwm") != std::string::npos)
      return fail(sys::Format("%s.permissions %q holds more than the letters r, w and m", where, d.permissions));
    return true;
  }

  // Both paths are required, options and type are not. The paths are tested for being present, not
  // for their form.
  bool mount(const Node& n, const std::string& where, MountEdit& m, std::vector<std::string>& unk) {
    if (!mapping(n, where)) return false;
    for (const auto& [k, v] : n.members) {
      const std::string at = field(where, k);
      bool ok = true;
      if (k == "hostPath")
        ok = text(v, at, m.hostPath);
      else if (k == "containerPath")
        ok = text(v, at, m.containerPath);
      else if (k == "options")
        ok = texts(v, at, m.options);
      else if (k == "type")
        ok = text(v, at, m.type);
      else
        unknown(unk, at);
      if (!ok) return false;
    }
    if (m.hostPath.empty()) return fail(sys::Format("%s has no hostPath", where));
    if (m.containerPath.empty()) return fail(sys::Format("%s has no containerPath", where));
    return true;
  }

  bool hook(const Node& n, const std::string& where, HookEdit& h, std::vector<std::string>& unk) {
    if (!mapping(n, where)) return false;
    // The environment and the timeout are checked for their form and then dropped, as HookEdit has
    // no place for them.
    std::vector<std::string> hookEnv;
    std::int64_t timeout = 0;
    for (const auto& [k, v] : n.members) {
      const std::string at = field(where, k);
      bool ok = true;
      if (k == "hookName")
        ok = text(v, at, h.hookName);
      else if (k == "path")
        ok = text(v, at, h.path);
      else if (k == "args")
        ok = texts(v, at, h.args);
      else if (k == "env")
        ok = env(v, at, hookEnv);
      else if (k == "timeout")
        ok = integer(v, at, timeout, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
      else
        unknown(unk, at);
      if (!ok) return false;
    }
    // A missing hookName is still empty here and is refused by the same search.
    if (std::ranges::find(hookNames, h.hookName) == hookNames.end())
      return fail(sys::Format("%s.hookName %q is not the name of a hook", where, h.hookName));
    if (h.path.empty()) return fail(sys::Format("%s has no path", where));
    return true;
  }

  // A null counts as no edits. `unk` belongs to whoever holds these edits, the device or the spec
  // itself.
  bool edits(const Node& n, const std::string& where, ContainerEdits& e, std::vector<std::string>& unk) {
    if (n.kind == Node::Kind::Null) return true;
    if (!mapping(n, where)) return false;
    for (const auto& [k, v] : n.members) {
      const std::string at = field(where, k);
      bool ok = true;
      if (k == "env") {
        ok = env(v, at, e.env);
      } else if (k == "deviceNodes") {
        ok = list(v, at);
        // Testing `ok` first skips the loop when the node is no list and ends it at the first bad
        // item, so the error kept is that item's.
        for (std::size_t i = 0; ok && i < v.items.size(); ++i)
          ok = deviceNode(v.items[i], item(at, i), e.deviceNodes.emplace_back(), unk);
      } else if (k == "mounts") {
        ok = list(v, at);
        for (std::size_t i = 0; ok && i < v.items.size(); ++i)
          ok = mount(v.items[i], item(at, i), e.mounts.emplace_back(), unk);
      } else if (k == "hooks") {
        ok = list(v, at);
        for (std::size_t i = 0; ok && i < v.items.size(); ++i)
          ok = hook(v.items[i], item(at, i), e.hooks.emplace_back(), unk);
      } else if (k == "intelRdt") {
        // Just the presence is kept: an empty mapping sets the flag too, and the fields inside are
        // neither read nor noted as unknown.
        e.intelRdt = v.kind != Node::Kind::Null;
        ok = v.kind == Node::Kind::Null || mapping(v, at);
      } else if (k == "additionalGids") {
        ok = list(v, at);
        for (std::size_t i = 0; ok && i < v.items.size(); ++i) {
          std::int64_t gid = 0;
          ok = integer(v.items[i], item(at, i), gid, 0, std::numeric_limits<std::uint32_t>::max());
          // integer() accepts a null and leaves gid at 0; without the test of the kind, a null
          // entry would add group 0.
          if (ok && v.items[i].kind != Node::Kind::Null) e.additionalGids.push_back(gid);
        }
      } else {
        unknown(unk, at);
      }
      if (!ok) return false;
    }
    return true;
  }

  bool device(const Node& n, const std::string& where, Device& d) {
    if (!mapping(n, where)) return false;
    bool hasEdits = false;
    for (const auto& [k, v] : n.members) {
      const std::string at = field(where, k);
      bool ok = true;
      if (k == "name")
        ok = text(v, at, d.name);
      else if (k == "annotations")
        ok = textMap(v, at);
      else if (k == "containerEdits") {
        hasEdits = v.kind != Node::Kind::Null;
        ok = edits(v, at, d.edits, d.unknown);
      } else {
        unknown(d.unknown, at);
      }
      if (!ok) return false;
    }
    if (auto named = CheckDeviceName(d.name); !named) return fail(sys::Format("%s: %v", where, named.error()));
    const ContainerEdits& e = d.edits;
    // Judged by what was stored, so containerEdits holding just empty lists or an unknown field
    // still counts as no edits.
    if (!hasEdits || (e.env.empty() && e.deviceNodes.empty() && e.hooks.empty() && e.mounts.empty() && !e.intelRdt &&
                      e.additionalGids.empty()))
      return fail(sys::Format("device %q has no edits", d.name));
    return true;
  }

 private:
  // The constant false lets callers write `return fail(...)` or `|| fail(...)`.
  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }
};

// The pointer leads into the tree and is valid as long as the tree is.
const Node* member(const Node& n, std::string_view key) {
  for (const auto& [k, v] : n.members)
    if (k == key) return &v;
  return nullptr;
}

// The device names of a tree, when they can be told without reading the rest.
std::optional<std::vector<std::string>> namesOf(const Node& root) {
  // All or nothing: one device without a scalar name gives nullopt, while an empty list gives an
  // empty vector. The names are taken raw, so ill-formed and repeated ones are included.
  const Node* devices = member(root, "devices");
  if (!devices || devices->kind != Node::Kind::Sequence) return std::nullopt;
  std::vector<std::string> names;
  for (const Node& d : devices->items) {
    const Node* name = d.kind == Node::Kind::Mapping ? member(d, "name") : nullptr;
    if (!name || name->kind != Node::Kind::Scalar) return std::nullopt;
    names.push_back(name->text);
  }
  return names;
}

}  // namespace

bool NewerVersion(std::string_view version) {
  std::array<std::int64_t, 3> parts{};
  std::array<std::int64_t, 3> newest = {0, 8, 0};
  std::size_t i = 0;
  for (std::string_view p : std::views::split(version, '.') |
                                std::views::transform([](auto r) { return std::string_view(r.begin(), r.end()); })) {
    // A fourth part, an empty one or a non-digit makes the version not comparable, hence not
    // newer. Nine digits at most keep stoll from throwing.
    if (i == 3 || p.empty() || p.find_first_not_of("0123456789") != std::string_view::npos || p.size() > 9)
      return false;
    parts[i++] = std::stoll(std::string(p));
  }
  // Arrays compare part by part as numbers, so 0.10.0 is above 0.8.0. Asking for i == 3 refuses
  // "1.0".
  return i == 3 && parts > newest;
}

namespace {

// The CDI spec's own fields and its devices, into `spec`; the reason it is
// malformed, or "".
std::string readBody(const Node& root, Spec& spec) {
  Reader r;
  bool ok = true;
  // Set aside and read after the loop, so errors in the other top-level fields are told first,
  // wherever devices stands.
  const Node* devices = nullptr;
  for (const auto& [k, v] : root.members) {
    // ReadSpec has dealt with these two; without the skip they would be listed as unknown.
    if (k == "cdiVersion" || k == "kind") continue;
    if (k == "devices")
      devices = &v;
    else if (k == "annotations")
      ok = r.textMap(v, k);
    else if (k == "containerEdits")
      ok = r.edits(v, k, spec.edits, spec.unknown);
    else
      spec.unknown.push_back(k);
    if (!ok) return r.error;
  }
  // Only an absent key is refused here; a null or empty list gives a spec without devices.
  if (!devices) return "it has no devices";
  if (!r.list(*devices, "devices")) return r.error;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < devices->items.size(); ++i) {
    Device& d = spec.devices.emplace_back();
    if (!r.device(devices->items[i], item("devices", i), d)) return r.error;
    // Reached once device() has accepted the name, so a malformed name is told before a repeated
    // one.
    if (!seen.insert(d.name).second) return sys::Format("device %q is defined twice", d.name);
  }
  return "";
}

}  // namespace

std::expected<Spec, Unreadable> ReadSpec(const Node& root) {
  if (root.kind != Node::Kind::Mapping) return std::unexpected(Because("the document is not a mapping"));
  Unreadable bad;
  bad.names = namesOf(root);
  const Node* kindNode = member(root, "kind");
  // A missing or bad kind is held as an error and not returned yet, because the version is judged
  // first: a newer spec with a kind unreadable here is still told as newer.
  const sys::Result<QualifiedName> kind = kindNode && kindNode->kind == Node::Kind::Scalar
                                              ? ParseKind(kindNode->text)
                                              : sys::Result<QualifiedName>(sys::Fail("it has no kind"));
  if (kind) bad.kind = *kind;
  const Node* version = member(root, "cdiVersion");
  if (!version || version->kind != Node::Kind::Scalar) {
    bad.why = "it has no cdiVersion";
    return std::unexpected(bad);
  }
  if (std::ranges::find(knownVersions, version->text) == knownVersions.end()) {
    bad.newer = NewerVersion(version->text);
    bad.why = bad.newer
                  ? sys::Format("cdiVersion %q is newer than kestrune reads (%s)", version->text, newestVersion)
                  : sys::Format("cdiVersion %q is not one kestrune reads (0.3.0 to %s)", version->text, newestVersion);
    return std::unexpected(bad);
  }
  if (!kind) {
    bad.why = kind.error().Message();
    return std::unexpected(bad);
  }
  Spec spec;
  spec.version = version->text;
  spec.kind = *kind;
  // A failure drops the half-filled spec; the names and the kind gathered above go out with the
  // reason.
  if (std::string why = readBody(root, spec); !why.empty()) {
    bad.why = std::move(why);
    return std::unexpected(bad);
  }
  return spec;
}

}  // namespace cdi
