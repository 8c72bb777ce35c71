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

// What a run flag's value does.
enum class runFlagKind {
  Volume,          // SRC:DEST[:ro], a bind appended to Mounts
  Tmpfs,           // DEST, a tmpfs appended to Mounts
  Device,          // PATH, a host device node bound at PATH, appended to Mounts
  Env,             // KEY[=VALUE] or PREFIX*, one environment text
  EnvFile,         // FILE of KEY=VALUE lines
  Workdir,         // DIR, the working directory
  Remove,          // boolean --rm
  Interactive,     // boolean -i, the command reads our standard input
  Tty,             // boolean -t, the command gets our terminal itself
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
FlagSet runFlagSet(runOptions& opts, std::vector<envSource>& envs);

// -v/--volume, --tmpfs and --device share one list, so mounts keep the
// order in which they were given.
class mountFlag : public Value {
 public:
  mountFlag(std::vector<engine::Mount>* mounts, engine::MountMode kind) : mounts_(mounts), kind_(kind) {}
  sys::Status Set(std::string_view text) override;

 private:
  std::vector<engine::Mount>* mounts_;
  engine::MountMode kind_;  // MountBind for -v, whose text says which bind
};

// The host device node that --device PATH binds: an absolute path to a
// character or block device, links followed.
sys::Result<engine::Mount> parseDevice(std::string_view text);

// -e and --env-file share one list, so that a later setting wins whichever
// flag gave it. An -e that names no variable (empty, or "=VALUE") is refused
// at once: bwrap could not set one.
class envList : public Value {
 public:
  envList(std::vector<envSource>* list, bool file) : list_(list), file_(file) {}
  sys::Status Set(std::string_view text) override;

 private:
  std::vector<envSource>* list_;
  bool file_;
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

// The run command line. Without a COMMAND, Command is empty and Workdir is
// not judged yet: the image's configuration may supply both (checkWorkdir).
sys::Result<runOptions> parseRun(const Args& args, const getenvFunc& getenv, const environFunc& hostVars = hostEnviron);
sys::Status checkWorkdir(const runOptions& opts);
sys::Result<engine::Mount> parseVolume(std::string_view text);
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

// A read-only bind of the host's resolver configuration in front of
// `mounts`, when the host has one as a regular file.
std::vector<engine::Mount> hostMounts(const std::vector<engine::Mount>& mounts);
// The same, with the resolver configuration at `resolvConf`.
std::vector<engine::Mount> hostMountsFrom(const std::string& resolvConf, const std::vector<engine::Mount>& mounts);

}  // namespace cli
