#include "doctor/checks.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "doctor/doctor.h"
#include "sys/fs.h"
#include "sys/path.h"
#include "sys/proc.h"
#include "sys/text.h"

namespace doctor {
namespace {

// White space as a pattern's \s knows it: narrower than sys::TrimSpace.
bool patternSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Consumes one or more pattern spaces (at least `min`); false if too few.
bool skipSpaces(std::string_view& s, size_t min) {
  size_t n = 0;
  while (n < s.size() && patternSpace(s[n])) ++n;
  if (n < min) return false;
  s.remove_prefix(n);
  return true;
}

bool skipLiteral(std::string_view& s, std::string_view literal) {
  if (!s.starts_with(literal)) return false;
  s.remove_prefix(literal.size());
  return true;
}

// Line i of the output with white space trimmed, or "" past the end.
std::string_view line(const std::vector<std::string_view>& lines, size_t i) {
  return i < lines.size() ? sys::TrimSpace(lines[i]) : std::string_view();
}

}  // namespace

const std::vector<std::string>& probeCommand() {
  static const std::vector<std::string> command = {
      "sh", "-c", "id -u && cat /proc/self/uid_map && (touch /usr/ro-test 2>&1 || true)"};
  return command;
}

bool installed(const std::string& name, const std::string& path) { return sys::LookPath(name, path).has_value(); }

void sandboxChecks(Report& report, uid_t selfUID, const Host& host) {
  if (!installed("bwrap", host.path)) {
    report.fail("bwrap is not installed on this host");
    return;
  }
  sys::Captured version = host.run({"bwrap", "--version"});
  if (version.error) {
    report.fail("bwrap --version failed: %v", *version.error);
    return;
  }
  // bwrap's --help, asked once and only when a version does not settle it.
  std::optional<std::string> helpText;
  auto help = [&] {
    if (!helpText) helpText = host.run({"bwrap", "--help"}).output;
    return *helpText;
  };
  // A bwrap too old for the sandbox of a run fails as every run would.
  if (host.tooOld) {
    if (std::optional<std::string> old = host.tooOld(version.output, help)) {
      report.fail("%s", *old);
      return;
    }
  }
  report.pass("bwrap version: %s", sys::TrimSpace(version.output));

  // The sandbox's error says why bwrap could not set it up (its reason, the
  // common one being a kernel without unprivileged user namespaces), or how
  // the script ended; what the script printed follows it.
  sys::Captured probed = host.sandbox(probeCommand());
  if (probed.error) {
    const std::string_view printed = sys::TrimSpace(probed.output);
    if (printed.empty())
      report.fail("bwrap invocation failed (no user namespace support?): %v", *probed.error);
    else
      report.fail("bwrap invocation failed (no user namespace support?): %v\n%s", *probed.error, printed);
    return;
  }
  EvaluateSandbox(report, probed.output, selfUID);
  // Only runs that ask for a writable root need the overlay.
  if (host.writableRoot)
    if (std::optional<std::string> lack = host.writableRoot(version.output, help))
      report.warn("%s \u2014 runs without it are not affected", *lack);
}

bool uidMapMatches(std::string_view s, uid_t selfUID) {
  // The pieces are disjoint character classes, so greedy matching without
  // backtracking finds every match there is. Whatever follows the final "1"
  // is not examined: a map of more than one uid still maps root back.
  return skipSpaces(s, 0) && skipLiteral(s, "0") && skipSpaces(s, 1) && skipLiteral(s, std::to_string(selfUID)) &&
         skipSpaces(s, 1) && skipLiteral(s, "1");
}

void EvaluateSandbox(Report& report, std::string_view output, uid_t selfUID) {
  std::string_view body = output;
  while (body.ends_with('\n')) body.remove_suffix(1);
  const std::vector<std::string_view> lines = sys::Split(body, '\n');

  if (std::string_view uid = line(lines, 0); uid == "0")
    report.pass("build runs as root inside the namespace (uid 0)");
  else
    report.fail("expected uid 0 inside the namespace, got: %s", uid);

  if (std::string_view map = line(lines, 1); uidMapMatches(map, selfUID))
    report.pass("uid_map maps root back to the unprivileged user (uid %d)", selfUID);
  else
    report.fail("expected uid_map '0 %d 1', got: %s", selfUID, map);

  if (sys::ToLowerASCII(output).find("read-only file system") != std::string::npos)
    report.pass("read-only root bind is enforced");
  else
    report.fail("the read-only root bind did not reject a write to /usr");
}

void toolChecks(Report& report, const std::string& path, const std::vector<Tool>& tools) {
  if (installed("tar", path))
    report.pass("tar is available");
  else
    report.fail("tar is not installed \u2014 required to unpack images");
  // tar runs each format's own program for an archive compressed in it.
  for (const Tool& t : tools)
    if (!installed(t.program, path)) report.warn("%s is not installed \u2014 %s", t.program, t.unusable);
  if (!installed("skopeo", path))
    report.warn("skopeo is not installed \u2014 images cannot be loaded from registries or other tools' stores");
}

std::string NearestExisting(std::string path) {
  for (;;) {
    if (sys::Stat(path)) return path;
    std::string parent = sys::Dir(path);
    if (parent == path) return path;
    path = std::move(parent);
  }
}

void storeChecks(Report& report, const std::string& store) {
  if (store.empty()) return;
  // Where the images are, or will be once the first one is loaded.
  const std::string dir = NearestExisting(sys::Join({store, "images"}));
  struct statvfs fs;
  if (::statvfs(dir.c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0)
    report.fail("the store's filesystem is mounted noexec \u2014 no command of an image can start (%s)", dir);
  else
    report.pass("the store's filesystem lets commands start (%s)", dir);
  if (::access(dir.c_str(), W_OK) != 0)
    report.warn("the store is not writable for you (%s) \u2014 load cannot import images into it", dir);
}

}  // namespace doctor
