// The run command's pieces: the flag values, the parsing of its command line
// and the host's mounts that every sandbox gets.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "cli/flags.h"
#include "engine/spec.h"
#include "sys/error.h"

namespace cli {

struct runOptions {
  std::vector<engine::Mount> Mounts;  // binds and tmpfs mounts, in command-line order
  std::vector<engine::EnvVar> Env;
  std::string Workdir;
  bool Remove = false;
  std::string Image;
  std::vector<std::string> Command;
};

// Looks a variable up; the empty text when it is not set.
using getenvFunc = std::function<std::string(const std::string&)>;

// -v/--volume and --tmpfs share one list, so mounts keep the order in which
// they were given.
class mountFlag : public Value {
 public:
  mountFlag(std::vector<engine::Mount>* mounts, bool tmpfs) : mounts_(mounts), tmpfs_(tmpfs) {}
  sys::Status Set(std::string_view text) override;
  std::string String() const override { return ""; }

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
  std::string String() const override;

 private:
  std::vector<std::string>* list_;
};

// A flag that is recognised only to be refused with its reason. Being
// boolean-style, it never swallows the next argument.
class refusedFlag : public Value {
 public:
  refusedFlag(std::string name, std::string reason) : name_(std::move(name)), reason_(std::move(reason)) {}
  sys::Status Set(std::string_view text) override;
  std::string String() const override { return ""; }
  bool IsBoolFlag() const override { return true; }

 private:
  std::string name_;
  std::string reason_;
};

void refuse(FlagSet& flags, std::string name, std::string reason);

sys::Result<runOptions> parseRun(const Args& args, const getenvFunc& getenv);
sys::Result<engine::Mount> parseVolume(std::string_view text);
engine::EnvVar parseEnv(std::string_view text, const getenvFunc& getenv);

// A read-only bind of the host's resolver configuration in front of
// `mounts`, when the host has one as a regular file.
std::vector<engine::Mount> hostMounts(const std::vector<engine::Mount>& mounts);
// The same, with the resolver configuration at `resolvConf`.
std::vector<engine::Mount> hostMountsFrom(const std::string& resolvConf, const std::vector<engine::Mount>& mounts);

}  // namespace cli
