// The run command's flag values and the steps of runCmd, shared between
// their files and the tests of the front end.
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

// -v/--volume, --tmpfs and --device share one list, so mounts keep the
// order in which they were given.
class MountFlag : public Value {
 public:
  MountFlag(std::vector<engine::Mount>* mounts, engine::MountMode kind) : mounts_(mounts), kind_(kind) {}
  sys::Status Set(std::string_view text) override;

 private:
  std::vector<engine::Mount>* mounts_;
  engine::MountMode kind_;  // MountMode::Bind for -v, whose text says which bind
};

// --device: a host device node, or a CDI device by its qualified name,
// whose edits take its place among the mounts once the specs are read.
class DeviceFlag : public Value {
 public:
  DeviceFlag(std::vector<engine::Mount>* mounts, std::vector<std::pair<std::size_t, std::string>>* cdi)
      : mounts_(mounts), cdi_(cdi) {}
  sys::Status Set(std::string_view text) override;

 private:
  std::vector<engine::Mount>* mounts_;
  std::vector<std::pair<std::size_t, std::string>>* cdi_;
};

class CdiSpecDirFlag : public Value {
 public:
  explicit CdiSpecDirFlag(std::vector<std::string>* dirs) : dirs_(dirs) {}
  sys::Status Set(std::string_view text) override;

 private:
  std::vector<std::string>* dirs_;
};

// -e and --env-file share one list, so that a later setting wins whichever
// flag gave it. An -e that names no variable (empty, or "=VALUE") is refused
// at once: bwrap could not set one.
class EnvList : public Value {
 public:
  EnvList(std::vector<EnvSource>* list, bool file) : list_(list), file_(file) {}
  sys::Status Set(std::string_view text) override;

 private:
  std::vector<EnvSource>* list_;
  bool file_;
};

// Two boolean flags under one name, for -it: users of other container tools
// type the two letters together.
class BoolPair : public Value {
 public:
  BoolPair(bool* first, bool* second) : first_(first), second_(second) {}
  sys::Status Set(std::string_view text) override {
    if (auto ok = first_.Set(text); !ok) return ok;
    return second_.Set(text);
  }
  bool IsBoolFlag() const override { return true; }

 private:
  BoolValue first_, second_;
};

// A flag that is recognised only to be refused with its reason. Being
// boolean-style, it never swallows the next argument.
class RefusedFlag : public Value {
 public:
  RefusedFlag(std::string name, std::string reason) : name_(std::move(name)), reason_(std::move(reason)) {}
  sys::Status Set(std::string_view text) override;
  bool IsBoolFlag() const override { return true; }

 private:
  std::string name_;
  std::string reason_;
};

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
