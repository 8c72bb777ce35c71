// What the diagnosis asks of the host: programs to start, the sandbox that
// runs build, the two variables it reads, where the store and the CDI specs
// are, and which programs unpacking needs. The doctor
// command passes the real host; tests pass a fake, with no need to change
// this process's environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cdi/cdi.h"
#include "sys/proc.h"

namespace doctor {

// Starts argv[0] (found through PATH) with the whole of argv: standard
// output and error captured together, in the order written. The error is
// empty exactly for exit status 0, and the output is kept also when it is set.
using Runner = std::function<sys::Captured(const std::vector<std::string>& argv)>;

// Runs `command` in the very sandbox that `run` builds (its bwrap vector and
// system-call filter), on the host's own root filesystem instead of an
// image: standard output and error captured together, as for Runner. The
// error is set when the sandbox could not be set up (it then holds bwrap's
// explanation alone), the command could not be started, or it did not exit
// with status 0.
using SandboxRunner = std::function<sys::Captured(const std::vector<std::string>& command)>;

// When the bwrap whose `bwrap --version` printed `version` is too old for the
// sandbox of a run, the one line that says so; `help` gives its `bwrap
// --help` output, asked only when the version does not settle it.
using VersionJudge =
    std::function<std::optional<std::string>(std::string_view version, const std::function<std::string()>& help)>;

// A program that unpacking some images needs besides tar, and what cannot
// be unpacked without it.
struct Tool {
  std::string program;
  std::string unusable;  // ".tar.zst images cannot be unpacked"
};

struct Host {
  Runner run;
  std::string path;       // PATH, where the presence tests look for programs
  std::string home;       // HOME, whose filesystem the target's is compared with
  SandboxRunner sandbox;  // the probe's sandbox
  std::string store;      // the store root; empty when it cannot be resolved
  VersionJudge tooOld;    // none: every version passes
  // What this host lacks for a run's writable root (--writable-tmpfs),
  // judged as tooOld is, the kernel asked as well; none: not looked at.
  VersionJudge writableRoot;
  // Where the CDI specs are, whose devices the report lists.
  std::vector<std::string> cdiSpecDirs{cdi::DefaultSpecDirs.begin(), cdi::DefaultSpecDirs.end()};
  // The programs of the compressed formats, each warned about when PATH
  // lacks it, in this order.
  std::vector<Tool> tools{};
};

}  // namespace doctor
