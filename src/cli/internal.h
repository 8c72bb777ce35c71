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

// What the image's maker configured, under what the command line says: the
// image's Env before the command line's variables (which win, being set
// later), its WorkingDir unless -w gave one, and, only when no COMMAND was
// given, its Entrypoint followed by its Cmd.
void applyImageConfig(const image::ImageConfig& config, RunOptions& opts);

}  // namespace cli
