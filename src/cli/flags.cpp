/*
 * Turns arguments into Set calls on registered values and keeps what is left as positional
 * arguments. Var and Own fill the map of dashless names that Parse looks flags up in, so they come
 * first. Values are set while the arguments are being read: when Parse fails, the flags before the
 * bad one have already taken effect.
 */
#include "cli/flags.h"

#include <algorithm>

#include "sys/format.h"

namespace cli {

// Only these exact spellings count; "yes", "tRUE" and an empty text fail.
sys::Result<bool> parseBool(std::string_view text) {
  static constexpr std::string_view trueForms[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view falseForms[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto t : trueForms)
    if (text == t) return true;
  for (auto f : falseForms)
    if (text == f) return false;
  return sys::Fail("parse error");
}

sys::Status BoolValue::Set(std::string_view text) {
  auto value = parseBool(text);
  if (!value) return sys::Fail(value.error());
  *target_ = *value;
  return {};
}

sys::Status Refused::refuse(std::string_view name) const {
  return sys::Fail(sys::Format("flag -%s is not supported: %s", name, reason));
}

namespace detail {

// Where the help texts of the usage lines begin.
constexpr std::size_t helpColumn = 31;

// Six blanks before a lone name take the width of "  -v, ", so long names line up.
std::string usageLine(const std::array<std::string_view, 2>& names, std::string_view value, std::string_view help) {
  const auto [first, second] = names;
  // A short name stands in front of the long one: "  -v, --volume".
  std::string line = !first.starts_with("--") && !second.empty() ? sys::Format("  %s, %s", first, second)
                                                                 : sys::Format("      %s", first);
  if (!value.empty()) line += sys::Format(" %s", value);
  // A line of 12 characters is padded to 31; one of 30 grows to 32, keeping two blanks before the
  // help.
  line.resize(std::max(line.size() + 2, helpColumn), ' ');
  return sys::Format("%s%s\n", line, help);
}

}  // namespace detail

// A name registered twice keeps the later value.
void FlagSet::Var(Value* value, std::string name) { flags_[std::move(name)] = value; }

void FlagSet::Own(std::unique_ptr<Value> value, std::string name) {
  // The pointer is taken before the move empties `value`; the object itself stays put.
  Var(value.get(), std::move(name));
  owned_.push_back(std::move(value));
}

sys::Status FlagSet::Parse(const std::vector<std::string>& args) {
  positional_.clear();
  size_t i = 0;
  const auto rest = [&](size_t from) { positional_.assign(args.begin() + static_cast<long>(from), args.end()); };
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" or an empty argument is positional and ends the flags.
    if (s.size() < 2 || s[0] != '-') break;
    if (s == "--") {
      ++i;
      break;
    }
    std::string_view name(s);
    name.remove_prefix(s[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return sys::Fail(sys::Format("bad flag syntax: %s", s));
    ++i;

    bool hasValue = false;
    std::string_view attached;
    // Only the first "=" splits: "--env=A=B" gives "env" and "A=B".
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      attached = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only if the command declares no such flag itself.
      if (name == "h" || name == "help") return sys::Fail("flag: help requested");
      return sys::Fail(sys::Format("flag provided but not defined: -%s", name));
    }
    Value* value = it->second;

    if (value->IsBoolFlag()) {
      if (hasValue) {
        if (auto st = value->Set(attached); !st)
          return sys::Fail(sys::Errorf("invalid boolean value %q for -%s: %w", attached, name, st.error()));
      } else if (auto st = value->Set("true"); !st) {
        return sys::Fail(sys::Errorf("invalid boolean flag %s: %w", name, st.error()));
      }
      continue;
    }

    std::string_view text = attached;
    if (!hasValue) {
      if (i == args.size()) return sys::Fail(sys::Format("flag needs an argument: -%s", name));
      // Taken as it stands, even with a leading dash: "--name --x" sets "--x".
      text = args[i++];
    }
    if (auto st = value->Set(text); !st)
      return sys::Fail(sys::Errorf("invalid value %q for flag -%s: %w", text, name, st.error()));
  }
  rest(i);
  return {};
}

}  // namespace cli
