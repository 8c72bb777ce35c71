// The steps of runCmd, shared between its files and the tests of the front
// end.
#pragma once

#include <string>
#include <string_view>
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
  std::vector<std::string> libraryDirs;  // first in the command's library search path
  std::vector<std::string> warnings;     // one line each, for standard error
};
// Reads the specs (from CdiSpecDirs, or the standard directories) and puts
// the edits of each device into `opts`: its binds, device nodes and links at
// the place of its flag among the Mounts, its variables in front of Env
// (after the image's, which applyImageConfig puts before them, and before
// the command line's).
sys::Result<CdiAdditions> applyCdi(RunOptions& opts);
// The folders first in LD_LIBRARY_PATH as `env` ends up setting it.
void prependLibraryDirs(const std::vector<std::string>& dirs, std::vector<engine::EnvVar>& env);

// What the image's maker configured, under what the command line says: the
// image's Env before the command line's variables (which win, being set
// later), its WorkingDir unless -w gave one, and, only when no COMMAND was
// given, its Entrypoint followed by its Cmd.
void applyImageConfig(const image::ImageConfig& config, RunOptions& opts);

}  // namespace cli
