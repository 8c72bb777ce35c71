#include "cdi/hooks.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "sys/path.h"

namespace cdi {
namespace {

// The flags of a subcommand: NAME takes a value ("--NAME VALUE" or
// "--NAME=VALUE", with one dash or two). Each value of a flag in `take` goes
// to `out`; those of `ignore` have no effect here. False for any other
// word.
bool readFlags(const std::vector<std::string>& args, std::size_t from, std::string_view take,
               std::initializer_list<std::string_view> ignore, std::vector<std::string>& out) {
  for (std::size_t i = from; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.starts_with("--"))
      a.remove_prefix(2);
    else if (a.starts_with("-"))
      a.remove_prefix(1);
    else
      return false;
    std::optional<std::string> value;
    if (const size_t eq = a.find('='); eq != std::string_view::npos) {
      value = std::string(a.substr(eq + 1));
      a = a.substr(0, eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return false;
    }
    if (a == take)
      out.push_back(*value);
    else if (std::find(ignore.begin(), ignore.end(), a) == ignore.end())
      return false;
  }
  return true;
}

}  // namespace

HookEffect Understand(const HookEdit& hook) {
  HookEffect effect;
  const std::string program = sys::Base(hook.path);
  // nvidia-ctk hook SUBCOMMAND ..., or the newer nvidia-cdi-hook SUBCOMMAND ...
  std::size_t sub = 0;
  if (program == "nvidia-ctk" && hook.args.size() > 2 && hook.args[1] == "hook") sub = 2;
  if (program == "nvidia-cdi-hook" && hook.args.size() > 1) sub = 1;
  effect.shown = program;
  for (std::size_t i = 1; i < hook.args.size() && i <= 2 && !hook.args[i].starts_with('-'); ++i)
    effect.shown += " " + hook.args[i];
  if (sub == 0) return effect;

  const std::string& command = hook.args[sub];
  std::vector<std::string> values;
  if (command == "update-ldcache") {
    if (!readFlags(hook.args, sub + 1, "folder", {"ldconfig-path", "container-spec"}, values)) return effect;
    for (const std::string& dir : values)
      if (!dir.starts_with('/')) return effect;
    effect.libraryDirs = std::move(values);
  } else if (command == "create-symlinks") {
    if (!readFlags(hook.args, sub + 1, "link", {"container-spec"}, values)) return effect;
    for (const std::string& v : values) {
      const size_t sep = v.find("::");
      if (sep == 0 || sep == std::string::npos || !std::string_view(v).substr(sep + 2).starts_with('/')) return effect;
      effect.links.push_back(Link{v.substr(0, sep), v.substr(sep + 2)});
    }
  } else {
    return effect;
  }
  effect.done = true;
  return effect;
}

}  // namespace cdi
