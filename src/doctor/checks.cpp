#include "doctor/checks.h"

#include <string>

#include "sys/codec.h"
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

const std::vector<std::string>& probeArgs() {
  static const std::vector<std::string> args = {
      "--unshare-user",
      "--unshare-pid",
      "--die-with-parent",
      "--uid",
      "0",
      "--gid",
      "0",
      "--ro-bind",
      "/",
      "/",
      "--dev",
      "/dev",
      "--proc",
      "/proc",
      "--tmpfs",
      "/tmp",
      "sh",
      "-c",
      "id -u && cat /proc/self/uid_map && (touch /usr/ro-test 2>&1 || true)",
  };
  return args;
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
  report.pass("bwrap version: %s", sys::TrimSpace(version.output));

  // bwrap explains its own failures on standard error, which the runner
  // captures: that explanation says more than the exit status.
  std::vector<std::string> probe{"bwrap"};
  probe.insert(probe.end(), probeArgs().begin(), probeArgs().end());
  sys::Captured probed = host.run(probe);
  if (probed.error) {
    report.fail("bwrap invocation failed (no user namespace support?): %s", sys::TrimSpace(probed.output));
    return;
  }
  EvaluateSandbox(report, probed.output, selfUID);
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

void toolChecks(Report& report, const std::string& path) {
  if (installed("tar", path))
    report.pass("tar is available");
  else
    report.fail("tar is not installed \u2014 required to unpack images");
  // tar runs each format's own program for an archive compressed in it.
  for (const sys::CodecInfo& c : sys::Codecs()) {
    if (c.unusable.empty()) continue;
    const std::string program(sys::OwnProgram(c));
    if (!installed(program, path)) report.warn("%s is not installed \u2014 %s", program, c.unusable);
  }
}

}  // namespace doctor
