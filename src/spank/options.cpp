/*
 * Checks the texts of the container options and works out the variables a task starts with. The
 * two list parsers share one splitter and append entries as they accept them, so those before a
 * bad one stay in the caller's vector. ParseEnviron turns an environment block into the pairs that
 * TaskEnv merges by name.
 */
#include "spank/options.h"

#include <algorithm>

namespace spank {
namespace {

// Empty parts are kept: "a,,b" gives three, and an empty text gives one empty part, which both
// list parsers then refuse. The views point into `text`.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool validName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::ranges::all_of(name, [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Overwriting in place keeps names unique and their order stable.
void set(std::vector<Var>& env, const std::string& key, const std::string& value) {
  auto at = std::ranges::find(env, key, &Var::first);
  if (at != env.end())
    at->second = value;
  else
    env.emplace_back(key, value);
}

}  // namespace

std::optional<std::string> ParseMounts(std::string_view text, std::vector<std::string>* mounts) {
  for (std::string_view entry : split(text, ',')) {
    std::vector<std::string_view> parts = split(entry, ':');
    // "/a:/b:ro" splits into three parts and passes; a path with a colon of its own cannot be
    // written.
    const bool sized = parts.size() == 2 || (parts.size() == 3 && (parts[2] == "ro" || parts[2] == "rw"));
    if (!sized || parts[0].empty() || parts[0][0] != '/' || parts[1].empty() || parts[1][0] != '/')
      return "invalid --container-mounts entry \"" + std::string(entry) +
             "\", expected SRC:DST[:ro] with absolute paths";
    mounts->emplace_back(entry);
  }
  return std::nullopt;
}

std::optional<std::string> ParseEnvNames(std::string_view text, std::vector<std::string>* names) {
  for (std::string_view name : split(text, ',')) {
    if (!validName(name)) return "invalid --container-env name \"" + std::string(name) + "\"";
    names->emplace_back(name);
  }
  return std::nullopt;
}

std::optional<std::string> CheckWorkdir(std::string_view dir) {
  if (dir.empty() || dir[0] != '/') return "--container-workdir must be an absolute path: " + std::string(dir);
  return std::nullopt;
}

bool Kept(std::string_view name) {
  return name.starts_with("SLURM_") || name == "SLURMD_NODENAME" || name.starts_with("PMIX_") ||
         name.starts_with("PMI_");
}

std::vector<Var> TaskEnv(const std::vector<Var>& host, const std::vector<Var>& base,
                         const std::vector<std::string>& pass) {
  std::vector<Var> env;
  for (const Var& v : base) set(env, v.first, v.second);
  for (const std::string& name : pass) {
    auto at = std::ranges::find(host, name, &Var::first);
    // A name the host lacks leaves the value from `base` standing.
    if (at != host.end()) set(env, at->first, at->second);
  }
  // Last, so that neither `base` nor `pass` can override these.
  for (const Var& v : host)
    if (Kept(v.first)) set(env, v.first, v.second);
  return env;
}

std::vector<Var> ParseEnviron(const char* const* environ) {
  std::vector<Var> vars;
  for (; environ != nullptr && *environ != nullptr; ++environ) {
    std::string_view entry(*environ);
    size_t eq = entry.find('=');
    // Only the first "=" separates: "A=b=c" becomes "A" and "b=c".
    if (eq != std::string_view::npos) vars.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return vars;
}

}  // namespace spank
