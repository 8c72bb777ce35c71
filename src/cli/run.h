// The run command's pieces: the flag values, the parsing of its command line
// and the host's mounts that every sandbox gets.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "cli/flags.h"
#include "engine/engine.h"
#include "sys/error.h"

namespace cli {

struct runOptions {
  std::vector<engine::Mount> Mounts;  // binds and tmpfs mounts, in command-line order
  std::vector<engine::EnvVar> Env;
  std::string Workdir;
  bool Remove = false;
  bool Interactive = false;  // the command reads our standard input
  bool Tty = false;          // accepted; the terminal is shared anyway
  std::string Image;
  std::vector<std::string> Command;
};

// Looks a variable up; the empty text when it is not set.
using getenvFunc = std::function<std::string(const std::string&)>;

// What a run flag's value does.
enum class runFlagKind {
  Volume,          // SRC:DEST[:ro], a bind appended to Mounts
  Tmpfs,           // DEST, a tmpfs appended to Mounts
  Env,             // KEY[=VALUE], one environment text
  Workdir,         // DIR, the working directory
  Remove,          // boolean --rm
  Interactive,     // boolean -i, the command reads our standard input
  Tty,             // boolean -t, accepted
  InteractiveTty,  // boolean -it, both at once
  Refused,         // recognised only to be refused with its reason
};

struct runFlag {
  std::string_view name;
  runFlagKind kind;
  std::string_view reason = {};  // of a refused flag
};

// Every flag of the run command, in registration order; the parser and the
// fuzz target are both built from it.
std::span<const runFlag> runFlags();

// The run command's flag set: each flag of runFlags() bound to the Mounts,
// Workdir, Remove, Interactive or Tty of `opts`, or appending its text to
// `envs`.
FlagSet runFlagSet(runOptions& opts, std::vector<std::string>& envs);

// -v/--volume and --tmpfs share one list, so mounts keep the order in which
// they were given.
class mountFlag : public Value {
 public:
  mountFlag(std::vector<engine::Mount>* mounts, bool tmpfs) : mounts_(mounts), tmpfs_(tmpfs) {}
  sys::Status Set(std::string_view text) override;

 private:
  std::vector<engine::Mount>* mounts_;
  bool tmpfs_;
};

class stringList : public Value {
 public:
  explicit stringList(std::vector<std::string>* list) : list_(list) {}
  sys::Status Set(std::string_view text) override {
    list_->emplace_back(text);
    return {};
  }

 private:
  std::vector<std::string>* list_;
};

// Two boolean flags under one name, for -it: users of other container tools
// type the two letters together.
class boolPair : public Value {
 public:
  boolPair(bool* first, bool* second) : first_(first), second_(second) {}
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
class refusedFlag : public Value {
 public:
  refusedFlag(std::string name, std::string reason) : name_(std::move(name)), reason_(std::move(reason)) {}
  sys::Status Set(std::string_view text) override;
  bool IsBoolFlag() const override { return true; }

 private:
  std::string name_;
  std::string reason_;
};

sys::Result<runOptions> parseRun(const Args& args, const getenvFunc& getenv);
sys::Result<engine::Mount> parseVolume(std::string_view text);
engine::EnvVar parseEnv(std::string_view text, const getenvFunc& getenv);

// A read-only bind of the host's resolver configuration in front of
// `mounts`, when the host has one as a regular file.
std::vector<engine::Mount> hostMounts(const std::vector<engine::Mount>& mounts);
// The same, with the resolver configuration at `resolvConf`.
std::vector<engine::Mount> hostMountsFrom(const std::string& resolvConf, const std::vector<engine::Mount>& mounts);

}  // namespace cli
