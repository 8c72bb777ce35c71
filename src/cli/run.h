// The run command's pieces: the flag values, the parsing of its command line
// and the host's mounts that every sandbox gets.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "engine/engine.h"
#include "store/config.h"
#include "sys/error.h"

namespace cli {

struct runOptions {
  std::vector<engine::Mount> Mounts;  // binds and tmpfs mounts, in command-line order
  std::vector<engine::EnvVar> Env;
  std::string Workdir;
  bool Remove = false;
  bool Interactive = false;  // the command reads our standard input
  bool Tty = false;          // the command gets our terminal itself, and the host's TERM
  std::string Image;
  std::vector<std::string> Command;
};

// Looks a variable up; the empty text when it is not set.
using getenvFunc = std::function<std::string(const std::string&)>;
// Every variable of the host's environment.
using environFunc = std::function<std::vector<engine::EnvVar>()>;

// The variables of the process's own environment.
std::vector<engine::EnvVar> hostEnviron();

// One -e text or one --env-file name, kept in command-line order.
struct envSource {
  bool file = false;
  std::string text;
  bool operator==(const envSource&) const = default;
};

// The run command line. Without a COMMAND, Command is empty and Workdir is
// not judged yet: the image's configuration may supply both (checkWorkdir).
sys::Result<runOptions> parseRun(const Args& args, const getenvFunc& getenv, const environFunc& hostVars = hostEnviron);
sys::Status checkWorkdir(const runOptions& opts);
engine::EnvVar parseEnv(std::string_view text, const getenvFunc& getenv);
// The variables the sources set, in order: a KEY=VALUE or bare KEY text as
// parseEnv makes it, PREFIX* as every host variable whose name starts with
// PREFIX, in name order, and a file as its KEY=VALUE lines. Fails for an env
// file that cannot be read or holds a line that is not a setting, naming the
// file and the line.
sys::Result<std::vector<engine::EnvVar>> expandEnv(const std::vector<envSource>& sources, const getenvFunc& getenv,
                                                   const environFunc& hostVars);

// What the image's maker configured, under what the command line says: the
// image's Env before the command line's variables (which win, being set
// later), its WorkingDir unless -w gave one, and, only when no COMMAND was
// given, its Entrypoint followed by its Cmd.
void applyImageConfig(const store::ImageConfig& config, runOptions& opts);

}  // namespace cli
