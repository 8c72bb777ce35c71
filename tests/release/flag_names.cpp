// What the flag tables declare, for the release checks and the scripts:
//   flag_names        one "COMMAND accepted|refused NAME" line for each name,
//                     which the checks look for in the man page and the
//                     completions;
//   flag_names bash   the flags of completions/kestrune.bash,
//   flag_names zsh    and of completions/_kestrune, as scripts/completions.sh
//                     writes them there and tests/release/completion.sh
//                     checks that they are.
#include <cctype>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "cli/flags.h"
#include "cli/load_flags.h"
#include "cli/run_flags.h"
#include "cli/save_flags.h"
#include "sys/format.h"

namespace {

constexpr std::string_view beginMark =
    "# --- the flags, from the flag tables: scripts/completions.sh writes them ---\n";
constexpr std::string_view endMark = "# --- end of the flags ---\n";

bool failed = false;

void complain(std::string_view command, std::string_view flag, std::string_view why) {
  std::fprintf(stderr, "flag_names: %.*s %.*s: %.*s\n", static_cast<int>(command.size()), command.data(),
               static_cast<int>(flag.size()), flag.data(), static_cast<int>(why.size()), why.data());
  failed = true;
}

// What the value of `flag` completes to, in the words of the bash table:
// "-" for a flag that takes none, "bool" for false or true after "=".
template <class Type>
std::string_view valueWord(std::string_view command, const cli::Flag<Type>& flag) {
  using cli::Complete;
  if (cli::isBoolean(flag)) {
    if (flag.complete == Complete::Booleans) return "bool";
    if (flag.complete != Complete::Nothing) complain(command, flag.names[0], "a boolean-style flag completes no value");
    return "-";
  }
  switch (flag.complete) {
    case Complete::Nothing: return "text";
    case Complete::Inside: return "inside";
    case Complete::Files: return "files";
    case Complete::Dirs: return "dirs";
    case Complete::Archives: return "archives";
    case Complete::Volume: return "volume";
    case Complete::EnvNames: return "env";
    case Complete::Booleans: complain(command, flag.names[0], "only a boolean-style flag completes false or true");
  }
  return "text";
}

template <class Type>
void names(std::string_view command, std::span<const cli::Flag<Type>> flags) {
  for (const cli::Flag<Type>& f : flags)
    for (std::string_view spelled : f.names)
      if (!spelled.empty())
        std::printf(
            "%s", sys::Format("%s %s %s\n", command, cli::isRefused(f) ? "refused" : "accepted", cli::bareName(spelled))
                      .c_str());
}

template <class Type>
std::string bashLine(std::string_view command, std::span<const cli::Flag<Type>> flags) {
  std::string words;
  for (const cli::Flag<Type>& f : flags) {
    if (cli::isRefused(f)) continue;
    for (std::string_view spelled : f.names)
      if (!spelled.empty()) words += sys::Format("%s%s:%s", words.empty() ? "" : " ", spelled, valueWord(command, f));
  }
  return sys::Format("__kestrune_flags_%s='%s'\n", command, words);
}

// The help of a flag as the description of an _arguments spec in single
// quotes: brackets escaped for _arguments, quotes closed and reopened.
std::string zshDescription(std::string_view help) {
  std::string out;
  for (char c : help) {
    if (c == '[' || c == ']') out += '\\';
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  return out;
}

// What _arguments shows and completes for the value of `flag`, from its
// first ":"; nothing for a flag without a value.
template <class Type>
std::string zshValue(std::string_view command, const cli::Flag<Type>& flag) {
  const std::string_view word = valueWord(command, flag);
  if (word == "-") return "";
  if (word == "bool") return ":value:(false true)";
  if (word == "volume") return ":volume:_kestrune_volume";
  if (word == "files") return ":file:_files";
  if (word == "dirs") return ":directory:_files -/";
  if (word == "archives") return ":archive:_kestrune_archives";
  if (word == "env") return ":variable:_kestrune_env";
  if (word == "inside") return ":path inside the sandbox: ";
  std::string message(flag.value);
  for (char& c : message) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return sys::Format(":%s: ", message);
}

// One flag as _arguments takes it: a flag that repeats may be given again
// ("*"), the names of one that does not exclude each other; a value follows
// a one-dash name attached or as the next word ("+"), a two-dash name after
// "=" or as the next word ("="), and false or true only after "=" ("=-").
template <class Type>
std::string zshSpec(std::string_view command, const cli::Flag<Type>& flag) {
  const bool boolean = cli::isBoolean(flag);
  const std::string_view word = valueWord(command, flag);
  auto named = [&](std::string_view spelled) {
    if (boolean) return sys::Format("%s%s", spelled, word == "bool" ? "=-" : "");
    return sys::Format("%s%s", spelled, spelled.starts_with("--") ? "=" : "+");
  };
  const std::string rest = sys::Format("[%s]%s", zshDescription(flag.help), zshValue(command, flag));
  if (flag.names[1].empty()) return sys::Format("'%s%s%s'", cli::repeats(flag) ? "*" : "", named(flag.names[0]), rest);
  const std::string prefix = cli::repeats(flag) ? "'*'" : sys::Format("'(%s %s)'", flag.names[0], flag.names[1]);
  return sys::Format("%s{%s,%s}'%s'", prefix, named(flag.names[0]), named(flag.names[1]), rest);
}

template <class Type>
std::string zshCase(std::string_view command, std::span<const cli::Flag<Type>> flags) {
  std::string text = sys::Format("    %s) reply=(\n", command);
  for (const cli::Flag<Type>& f : flags) {
    if (cli::isRefused(f)) continue;
    if (f.help.empty()) complain(command, f.names[0], "a flag the shells offer needs its help");
    text += sys::Format("      %s\n", zshSpec(command, f));
  }
  return text + "    ) ;;\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  std::string out;
  if (mode.empty()) {
    names("run", cli::runFlags());
    names("load", cli::loadFlags());
    names("save", cli::saveFlags());
    return 0;
  }
  if (mode == "bash") {
    out = sys::Format(
        "%s# Each command's flags as they are typed, each with what its value completes\n"
        "# to: \"-\" for a flag that takes none, \"bool\" for false or true after \"=\".\n"
        "%s%s%s%s",
        beginMark, bashLine("run", cli::runFlags()), bashLine("load", cli::loadFlags()),
        bashLine("save", cli::saveFlags()), endMark);
  } else if (mode == "zsh") {
    out = sys::Format(
        "%s# The flags of command $1 as _arguments takes them, in reply.\n"
        "(( $+functions[_kestrune_flags] )) ||\n"
        "_kestrune_flags() {\n"
        "  case $1 in\n"
        "%s%s%s"
        "  esac\n"
        "}\n"
        "%s",
        beginMark, zshCase("run", cli::runFlags()), zshCase("load", cli::loadFlags()),
        zshCase("save", cli::saveFlags()), endMark);
  } else {
    std::fprintf(stderr, "usage: flag_names [bash|zsh]\n");
    return 2;
  }
  if (failed) return 1;
  std::fputs(out.c_str(), stdout);
  return 0;
}
