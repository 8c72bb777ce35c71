// Which bubblewrap the vector needs. bwrap is asked for its version only once
// it has failed to set a sandbox up (or to read the vector): a run that works
// never pays for the question.
#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal.h"
#include "sys/format.h"
#include "sys/proc.h"

namespace engine {
namespace {

// Every option the vector may pass, with the number of words that follow it.
// Bubblewrap's release notes and Debian's changelog of it date --new-session
// to 0.1.7, --clearenv to 0.5.0 and --ro-bind-fd to 0.10.0; they date none
// of the others, which 0.8.0 has all, so 0.10.0 is the oldest release with
// every one. Debian 12's 0.8.0-2+deb12u1 has --ro-bind-fd backported, and
// other distributions' older releases may too, so a bwrap older than
// OldestBwrap is judged by whether its --help lists what the vector passes.
// The overlay (--overlay-src, --tmp-overlay) came with 0.9.0 and serves
// only a writable root, which a run has when asked for: a bwrap without it
// still runs every other sandbox.
struct VectorOption {
  std::string_view name;
  int words;
  bool writableRoot = false;  // passed only for a writable root
};
constexpr std::string_view overlayBwrap = "0.9.0";
constexpr std::array<VectorOption, 24> vectorOptionTable = {{
    {"--unshare-user", 0},
    {"--unshare-pid", 0},
    {"--die-with-parent", 0},
    {"--uid", 1},
    {"--gid", 1},
    {"--ro-bind", 2},
    {"--ro-bind-fd", 2},
    {"--overlay-src", 1, true},
    {"--tmp-overlay", 1, true},
    {"--symlink", 2},
    {"--bind", 2},
    {"--dev-bind", 2},
    {"--proc", 1},
    {"--dev", 1},
    {"--tmpfs", 1},
    {"--dir", 1},
    {"--remount-ro", 1},
    {"--clearenv", 0},
    {"--setenv", 2},
    {"--chdir", 1},
    {"--cap-drop", 1},
    {"--new-session", 0},
    {"--json-status-fd", 1},
    {"--seccomp", 1},
}};

using Version = std::array<int, 3>;

// The first dotted number in `text` ("bubblewrap 0.8.0" gives 0.8.0); a
// missing minor or patch number counts as 0.
std::optional<Version> versionIn(std::string_view text) {
  size_t at = text.find_first_of("0123456789");
  if (at == std::string_view::npos) return std::nullopt;
  Version v{0, 0, 0};
  const char* p = text.data() + at;
  const char* end = text.data() + text.size();
  for (size_t i = 0; i < v.size(); ++i) {
    auto [next, ec] = std::from_chars(p, end, v[i]);
    if (ec != std::errc()) return i == 0 ? std::nullopt : std::optional<Version>(v);
    p = next;
    if (p == end || *p != '.' || i + 1 == v.size()) break;
    ++p;
  }
  return v;
}

std::string shown(const Version& v) { return sys::Format("%d.%d.%d", v[0], v[1], v[2]); }

const Version& oldest() {
  static const Version parts = versionIn(OldestBwrap).value_or(Version{0, 0, 0});
  return parts;
}

bool optionChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Whether bwrap's --help text lists `option` as a word of its own.
bool lists(std::string_view help, std::string_view option) {
  for (size_t at = help.find(option); at != std::string_view::npos; at = help.find(option, at + 1)) {
    const bool starts = at == 0 || !optionChar(help[at - 1]);
    const size_t after = at + option.size();
    if (starts && (after == help.size() || !optionChar(help[after]))) return true;
  }
  return false;
}

bool forWritableRoot(std::string_view option) {
  for (const VectorOption& o : vectorOptionTable)
    if (o.name == option) return o.writableRoot;
  return false;
}

}  // namespace

std::vector<std::string_view> vectorOptions() {
  std::vector<std::string_view> all;
  all.reserve(vectorOptionTable.size());
  for (const VectorOption& o : vectorOptionTable) all.push_back(o.name);
  return all;
}

std::optional<std::vector<std::string_view>> optionsOf(const std::vector<std::string>& argv) {
  std::vector<std::string_view> used;
  for (size_t i = 1; i < argv.size() && argv[i] != "--"; ++i) {
    const VectorOption* known = nullptr;
    for (const VectorOption& o : vectorOptionTable)
      if (o.name == argv[i]) known = &o;
    if (!known) return std::nullopt;
    bool seen = false;
    for (std::string_view u : used) seen = seen || u == known->name;
    if (!seen) used.push_back(known->name);
    i += static_cast<size_t>(known->words);
  }
  return used;
}

std::optional<std::string> tooOldFor(std::string_view version, const std::function<std::string()>& help,
                                     const std::vector<std::string_view>& options) {
  const std::optional<Version> found = versionIn(version);
  if (!found || *found >= oldest()) return std::nullopt;
  const std::string listed = help ? help() : "";
  bool lacks = false, lacksOther = false;
  for (std::string_view option : options) {
    if (lists(listed, option)) continue;
    lacks = true;
    lacksOther = lacksOther || !forWritableRoot(option);
  }
  if (!lacks) return std::nullopt;
  // Without only the overlay, the one thing missing is the writable root.
  if (!lacksOther)
    return sys::Format("--writable-tmpfs needs bubblewrap %s or later; this bwrap is %s", overlayBwrap, shown(*found));
  return sys::Format("bwrap %s is too old: kestrune needs bubblewrap %s or later", shown(*found), OldestBwrap);
}

std::optional<std::string> BwrapTooOld(std::string_view version, const std::function<std::string()>& help) {
  std::vector<std::string_view> everyRun;
  for (std::string_view option : vectorOptions())
    if (!forWritableRoot(option)) everyRun.push_back(option);
  return tooOldFor(version, help, everyRun);
}

std::optional<std::string> WritableRootLack(std::string_view version, const std::function<std::string()>& help) {
  std::vector<std::string_view> overlay;
  for (std::string_view option : vectorOptions())
    if (forWritableRoot(option)) overlay.push_back(option);
  if (std::optional<std::string> old = tooOldFor(version, help, overlay)) return old;
  return kernelLacksOverlay();
}

sys::Status judgeChangeable(const Bwrap& bwrap, const Changeable& c) {
  // bubblewrap 0.12.0 walks every destination inside the new root; the
  // releases before it walk the host's, where a link of the image made
  // meanwhile leads anywhere (its notes call that a sandbox escape).
  constexpr Version confined{0, 12, 0};
  const std::string program = bwrap.Path.empty() ? "bwrap" : bwrap.Path;
  const sys::Captured version = sys::RunCombined({program, "--version"});
  const std::optional<Version> found = version.error ? std::nullopt : versionIn(version.output);
  if (found && *found >= confined) return {};
  return sys::Fail(
      sys::Errorf("refusing to run: %s may change the image's directory %s while bubblewrap %s sets "
                  "the sandbox up, and that release follows a link put there onto the host (%s and "
                  "later do not)",
                  c.who, c.dir, found ? shown(*found) : std::string("(version unknown)"), shown(confined)));
}

sys::Error notSetUpBy(const std::vector<std::string>& argv, sys::Error reported) {
  const std::optional<std::vector<std::string_view>> used = optionsOf(argv);
  if (!used) return reported;
  const sys::Captured version = sys::RunCombined({argv[0], "--version"});
  if (version.error) return reported;
  auto help = [&argv] { return sys::RunCombined({argv[0], "--help"}).output; };
  if (std::optional<std::string> old = tooOldFor(version.output, help, *used)) return sys::Error(*old);
  // A bwrap with the overlay that could not mount it may be on a kernel
  // that does not let it.
  if (std::ranges::any_of(*used, forWritableRoot))
    if (std::optional<std::string> lack = kernelLacksOverlay()) return sys::Error(*lack);
  return reported;
}

}  // namespace engine
