// What the run command's files share: the options of a run command line,
// and the environment texts that env.cpp expands.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "sys/error.h"

namespace cli {

// One -e text or one --env-file name, kept in command-line order.
struct EnvSource {
  bool file = false;
  std::string text;
  bool operator==(const EnvSource&) const = default;
};

struct RunOptions {
  std::vector<engine::Mount> Mounts;  // binds and tmpfs mounts, in command-line order
  // -e and --env-file share one list, so that a later setting wins whichever
  // flag gave it; parseRun expands them into Env.
  std::vector<EnvSource> EnvSources;
  std::vector<engine::EnvVar> Env;
  std::string Term;  // under -t, the host's TERM; empty when it has none
  std::string Workdir;
  bool Remove = false;
  bool Interactive = false;   // the command reads our standard input
  bool Tty = false;           // the command gets our terminal itself, and the host's TERM
  bool WritableRoot = false;  // --writable-tmpfs: the root is writable, its changes gone afterwards
  std::string Image;
  std::vector<std::string> Command;
  // --device VENDOR/CLASS=NAME, each with the number of Mounts given before
  // it: where its binds and nodes go among them.
  std::vector<std::pair<std::size_t, std::string>> CdiDevices;
  std::vector<std::string> CdiSpecDirs;  // --cdi-spec-dir; none: the standard ones
  bool operator==(const RunOptions&) const = default;
};

// Looks a variable up; the empty text when it is not set.
using GetenvFunc = std::function<std::string(const std::string&)>;
// Every variable of the host's environment.
using EnvironFunc = std::function<std::vector<engine::EnvVar>()>;

// The variables of the process's own environment.
std::vector<engine::EnvVar> hostEnviron();

// The variables the sources set, in order: a KEY=VALUE or bare KEY text as
// parseEnv makes it, PREFIX* as every host variable whose name starts with
// PREFIX, in name order, and a file as its KEY=VALUE lines. Fails for an env
// file that cannot be read or holds a line that is not a setting, naming the
// file and the line.
sys::Result<std::vector<engine::EnvVar>> expandEnv(const std::vector<EnvSource>& sources, const GetenvFunc& getenv,
                                                   const EnvironFunc& hostVars);

}  // namespace cli
