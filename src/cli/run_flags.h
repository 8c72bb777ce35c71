// The run command's flags, each told once: its names, what its value does,
// the value's name and the line of the usage text. The parser, the usage
// text's "Run flags:" lines, the fuzz model and the release check of the man
// page and the completions are all built from this table.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.h"
#include "cli/run.h"
#include "engine/engine.h"
#include "sys/error.h"

namespace cli {

// What a run flag's value does.
enum class RunFlagKind {
  Volume,          // SRC:DEST[:ro], a bind appended to Mounts
  Tmpfs,           // DEST, a tmpfs appended to Mounts
  Device,          // PATH, a host device node bound at PATH, appended to Mounts; or VENDOR/CLASS=NAME
  CdiSpecDir,      // DIR, one of the directories the CDI specs are read from
  WritableTmpfs,   // boolean --writable-tmpfs, a writable root whose changes are gone afterwards
  Env,             // KEY[=VALUE] or PREFIX*, one environment text
  EnvFile,         // FILE of KEY=VALUE lines
  Workdir,         // DIR, the working directory
  Remove,          // boolean --rm
  Interactive,     // boolean -i, the command reads our standard input
  Tty,             // boolean -t, the command gets our terminal itself
  InteractiveTty,  // boolean -it, both at once
  Refused,         // recognised only to be refused with its reason
};

struct RunFlag {
  // One or two names for the same flag; the usage text shows a one-letter
  // name as "-x, " in front of the other.
  std::array<std::string_view, 2> names;
  RunFlagKind kind;
  std::string_view value = {};   // the value's name in the usage text; none for a boolean flag
  std::string_view help = {};    // the flag's usage line; a flag without one is left out of the text
  std::string_view reason = {};  // why a refused flag is refused
};

// Every flag of the run command, in the order of the usage text.
std::span<const RunFlag> runFlags();

// The usage text's "Run flags:" lines, each ending in a line feed.
std::string runFlagUsage();

// The run command's flag set: each flag of runFlags() bound to the Mounts,
// Workdir, Remove, Interactive, Tty or WritableRoot of `opts`, or appending its text to
// `envs`.
FlagSet runFlagSet(RunOptions& opts, std::vector<EnvSource>& envs);

// The value of -v: SRC:DEST[:ro|:rw], both absolute.
sys::Result<engine::Mount> parseVolume(std::string_view text);
// The host device node that --device PATH binds: an absolute path to a
// character or block device, links followed.
sys::Result<engine::Mount> parseDevice(std::string_view text);

}  // namespace cli
