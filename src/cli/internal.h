// The steps of runCmd, shared between its files and the tests of the front
// end.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "cli/flags.h"
#include "cli/run.h"
#include "engine/engine.h"
#include "image/image.h"
#include "sys/error.h"

namespace cli {

// The run command line. Without a COMMAND, Command is empty and Workdir is
// not judged yet: the image's configuration may supply both (checkWorkdir).
sys::Result<RunOptions> parseRun(const Args& args, const GetenvFunc& getenv, const EnvironFunc& hostVars = hostEnviron);
// Refuses a relative working directory.
sys::Status checkWorkdir(const RunOptions& opts);

// One -e text: KEY=VALUE as it is, a bare KEY with the host's value.
engine::EnvVar parseEnv(std::string_view text, const GetenvFunc& getenv);

// What the CDI devices of a run (--device VENDOR/CLASS=NAME) ask of it
// beyond their mounts, which applyCdi puts in place among the run's own.
struct CdiAdditions {
  std::vector<engine::EnvVar> env;       // their variables, in the order of their flags
  std::vector<std::string> libraryDirs;  // first in the command's library search path
  std::vector<std::string> warnings;     // one line each, for standard error
};
// Reads the specs (from CdiSpecDirs, or the standard directories) and puts
// the binds, device nodes and links of each device into `opts`, at the place
// of its flag among the Mounts.
sys::Result<CdiAdditions> applyCdi(RunOptions& opts);

// What the image's maker configured, under what the command line says: its
// WorkingDir unless -w gave one, and, only when no COMMAND was given, its
// Entrypoint followed by its Cmd. Its Env is one of the layers of
// sandboxEnv.
void applyImageConfig(const image::ImageConfig& config, RunOptions& opts);

// Where the variables of a sandbox's command come from.
struct EnvLayers {
  std::span<const std::pair<std::string, std::string>> image = {};  // the image's Env
  std::span<const engine::EnvVar> cdi = {};                         // CdiAdditions::env
  std::string_view term = {};                                       // RunOptions::Term
  std::span<const engine::EnvVar> commandLine = {};                 // RunOptions::Env
  std::span<const std::string> libraryDirs = {};                    // CdiAdditions::libraryDirs
};

// The variables of a sandbox's command, in the order bwrap sets them: of
// two settings of one name, the later wins.
//   1. HOME=/root and PATH (engine::SandboxEnv), which the engine sets
//      before all of these, so that an image's PATH replaces its own;
//   2. the image's Env;
//   3. the CDI devices' variables, in the order of their flags;
//   4. TERM, the host's, under -t;
//   5. -e and --env-file, in command-line order;
//   6. LD_LIBRARY_PATH with the CDI devices' library folders first, in front
//      of the value that 2 to 5 leave it (an empty one counts as none).
std::vector<engine::EnvVar> sandboxEnv(const EnvLayers& layers);

}  // namespace cli
