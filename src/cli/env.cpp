// The sandbox's variables: those of -e and --env-file, in command-line
// order, and all of them, from each place they come from, in the order the
// command gets them (sandboxEnv).
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "cli/internal.h"
#include "cli/run.h"
#include "sys/format.h"
#include "sys/fs.h"
#include "sys/text.h"

namespace cli {
namespace {

// An env file is a list of settings typed by hand; anything this large is
// the wrong file (or /dev/zero), and reading it would only cost memory.
constexpr std::size_t maxEnvFile = 1 << 20;

// Every host variable whose name starts with `prefix` and whose value is not
// empty (an empty one counts as unset), in name order.
std::vector<engine::EnvVar> withPrefix(std::string_view prefix, const EnvironFunc& hostVars) {
  std::vector<engine::EnvVar> found;
  for (engine::EnvVar& v : hostVars())
    if (v.Key.starts_with(prefix) && !v.Value.empty()) found.push_back(std::move(v));
  std::ranges::stable_sort(found, {}, &engine::EnvVar::Key);
  return found;
}

// KEY=VALUE lines; blank lines and those whose first non-blank character is
// "#" are skipped. The value is the rest of the line as it stands: quotes
// and blanks are its own.
sys::Status appendEnvFile(const std::string& file, std::vector<engine::EnvVar>& env) {
  auto text = sys::ReadFile(file, maxEnvFile);
  if (!text) return sys::Fail(sys::Errorf("env file: %w", text.error()));
  std::vector<std::string_view> lines = sys::Split(*text, '\n');
  // The line feed that ends the last line starts no line of its own.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string_view trimmed = sys::TrimSpace(line);
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    const std::size_t eq = line.find('=');
    std::string_view key = eq == std::string_view::npos ? line : line.substr(0, eq);
    // bwrap takes each setting as a C string: a NUL would cut it short.
    if (eq == 0 || eq == std::string_view::npos || line.find('\0') != std::string_view::npos ||
        std::ranges::any_of(key, [](char c) { return c == ' ' || c == '\t'; }))
      return sys::Fail(sys::Format("env file %s, line %d: %q is not KEY=VALUE", file, static_cast<int>(i + 1), line));
    env.push_back(engine::EnvVar{std::string(key), std::string(line.substr(eq + 1))});
  }
  return {};
}

}  // namespace

engine::EnvVar parseEnv(std::string_view text, const GetenvFunc& getenv) {
  if (size_t eq = text.find('='); eq != std::string_view::npos)
    return engine::EnvVar{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
  std::string key(text);
  std::string value = getenv(key);
  return engine::EnvVar{std::move(key), std::move(value)};
}

std::vector<engine::EnvVar> hostEnviron() {
  std::vector<engine::EnvVar> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (size_t eq = entry.find('='); eq != std::string_view::npos)
      vars.push_back(engine::EnvVar{std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1))});
  }
  return vars;
}

sys::Result<std::vector<engine::EnvVar>> expandEnv(const std::vector<EnvSource>& sources, const GetenvFunc& getenv,
                                                   const EnvironFunc& hostVars) {
  std::vector<engine::EnvVar> env;
  for (const EnvSource& s : sources) {
    if (s.file) {
      if (auto read = appendEnvFile(s.text, env); !read) return sys::Fail(read.error());
    } else if (s.text.ends_with('*') && s.text.find('=') == std::string::npos) {
      std::vector<engine::EnvVar> found = withPrefix(std::string_view(s.text).substr(0, s.text.size() - 1), hostVars);
      env.insert(env.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    } else {
      env.push_back(parseEnv(s.text, getenv));
    }
  }
  return env;
}

std::vector<engine::EnvVar> sandboxEnv(const EnvLayers& layers) {
  std::vector<engine::EnvVar> env;
  env.reserve(layers.image.size() + layers.cdi.size() + 1 + layers.commandLine.size() + 1);
  for (const auto& [key, value] : layers.image) env.push_back(engine::EnvVar{key, value});
  env.insert(env.end(), layers.cdi.begin(), layers.cdi.end());
  // Programs ask TERM what the terminal can do; an -e TERM still wins.
  if (!layers.term.empty()) env.push_back(engine::EnvVar{"TERM", std::string(layers.term)});
  env.insert(env.end(), layers.commandLine.begin(), layers.commandLine.end());
  if (layers.libraryDirs.empty()) return env;
  std::string value;
  for (const std::string& d : layers.libraryDirs) value += (value.empty() ? "" : ":") + d;
  // The last setting is the one the command would get.
  auto last = std::ranges::find(env.rbegin(), env.rend(), "LD_LIBRARY_PATH", &engine::EnvVar::Key);
  if (last != env.rend() && !last->Value.empty()) value += ":" + last->Value;
  env.push_back(engine::EnvVar{"LD_LIBRARY_PATH", std::move(value)});
  return env;
}

}  // namespace cli
