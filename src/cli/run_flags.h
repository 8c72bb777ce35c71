// The run command's flags, each declared once (flags.h): its names, its
// type with the member of RunOptions it sets, the value's name and its help.
// The parser, the usage text's "Run flags:" lines, the shell completions,
// the fuzz model and the release check of the man page are all made from
// this table.
#pragma once

#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/flags.h"
#include "cli/run.h"
#include "engine/engine.h"
#include "sys/error.h"

namespace cli {

// -v SRC:DEST[:ro|:rw]: a bind. -v, --tmpfs and --device share one list, so
// that mounts keep the order in which they were given.
struct Volume {
  static constexpr bool boolean = false;
  static constexpr bool repeats = true;
  std::vector<engine::Mount> RunOptions::*to;
  sys::Status Set(RunOptions& options, std::string_view name, std::string_view text) const;
};

// --tmpfs DEST: an empty tmpfs.
struct Tmpfs {
  static constexpr bool boolean = false;
  static constexpr bool repeats = true;
  std::vector<engine::Mount> RunOptions::*to;
  sys::Status Set(RunOptions& options, std::string_view name, std::string_view text) const;
};

// --device PATH: a host device node among the mounts; --device
// VENDOR/CLASS=NAME: a CDI device, with the number of mounts before it,
// whose edits take its place among them once the specs are read.
struct Device {
  static constexpr bool boolean = false;
  static constexpr bool repeats = true;
  std::vector<engine::Mount> RunOptions::*mounts;
  std::vector<std::pair<std::size_t, std::string>> RunOptions::*cdi;
  sys::Status Set(RunOptions& options, std::string_view name, std::string_view text) const;
};

// --cdi-spec-dir DIR: one of the directories the CDI specs are read from.
struct SpecDir {
  static constexpr bool boolean = false;
  static constexpr bool repeats = true;
  std::vector<std::string> RunOptions::*to;
  sys::Status Set(RunOptions& options, std::string_view name, std::string_view text) const;
};

// -e KEY[=VALUE] or PREFIX*, or (file) --env-file FILE: one environment
// text, expanded once the command line is parsed (expandEnv). An -e that
// names no variable (empty, or "=VALUE") is refused at once: bwrap could
// not set one.
struct EnvText {
  static constexpr bool boolean = false;
  static constexpr bool repeats = true;
  std::vector<EnvSource> RunOptions::*to;
  bool file = false;
  sys::Status Set(RunOptions& options, std::string_view name, std::string_view text) const;
};

using RunFlag = Flag<std::variant<Text<RunOptions>, Bool<RunOptions>, Bools<RunOptions>, Refused, Volume, Tmpfs, Device,
                                  SpecDir, EnvText>>;

// Every flag of the run command, in the order of the usage text.
std::span<const RunFlag> runFlags();

// The usage text's "Run flags:" lines, each ending in a line feed.
std::string runFlagUsage();

// The value of -v: SRC:DEST[:ro|:rw], both absolute.
sys::Result<engine::Mount> parseVolume(std::string_view text);
// The host device node that --device PATH binds: an absolute path to a
// character or block device, links followed.
sys::Result<engine::Mount> parseDevice(std::string_view text);

}  // namespace cli
