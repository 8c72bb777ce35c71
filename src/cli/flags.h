// The flag syntax shared by every subcommand: "-name" and "--name" are the
// same flag, a value is attached with "=" or taken from the next argument,
// parsing stops at the first positional argument or after "--". The parser
// never prints; failures come back as error values with fixed messages.
//
// A command declares each of its flags once, as a Flag: the names it is
// typed by, its type, which says what a value does and which member of the
// command's options it sets, and its help. The parser (bindFlags), the usage
// lines, the shell completions and the fuzz model are made from those
// declarations.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "sys/error.h"

namespace cli {

class Value {
 public:
  virtual ~Value() = default;
  virtual sys::Status Set(std::string_view text) = 0;
  // A boolean-style flag never takes the next argument as its value.
  virtual bool IsBoolFlag() const { return false; }
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string* target) : target_(target) {}
  sys::Status Set(std::string_view text) override {
    *target_ = std::string(text);
    return {};
  }

 private:
  std::string* target_;
};

class BoolValue : public Value {
 public:
  explicit BoolValue(bool* target) : target_(target) {}
  sys::Status Set(std::string_view text) override;
  bool IsBoolFlag() const override { return true; }

 private:
  bool* target_;
};

// Each subcommand builds its own. It has no name and no descriptions of its
// flags, since it never prints: its messages reach the user only as errors.
class FlagSet {
 public:
  // Registers `value` under `name`; one value may serve several names.
  void Var(Value* value, std::string name);
  // Like Var, but the flag set owns the value.
  void Own(std::unique_ptr<Value> value, std::string name);

  sys::Status Parse(const std::vector<std::string>& args);
  // The positional arguments left by a successful Parse.
  const std::vector<std::string>& Args() const { return positional_; }

 private:
  std::map<std::string, Value*, std::less<>> flags_;
  std::vector<std::unique_ptr<Value>> owned_;
  std::vector<std::string> positional_;
};

// The boolean a text spells ("1", "t", "true", ...), as BoolValue takes it.
sys::Result<bool> parseBool(std::string_view text);

// The types of declared flags that any command may use; run_flags.h adds
// the run command's own. A type holds the member (or members) of the
// command's options `O` that it sets, and has
//   static constexpr bool boolean: the flag is boolean-style, and never takes
//     the next argument as its value;
//   static constexpr bool repeats: each use adds a value, where otherwise the
//     last one given counts;
//   sys::Status Set(O& options, std::string_view name, std::string_view text) const,
//     which sets `options` from `text`, the flag having been given as `name`.

// A text.
template <class O>
struct Text {
  static constexpr bool boolean = false;
  static constexpr bool repeats = false;
  std::string O::*to;
  sys::Status Set(O& options, std::string_view, std::string_view text) const {
    options.*to = std::string(text);
    return {};
  }
};

// A boolean: the flag alone sets it, "--flag=false" clears it.
template <class O>
struct Bool {
  static constexpr bool boolean = true;
  static constexpr bool repeats = false;
  bool O::*to;
  sys::Status Set(O& options, std::string_view, std::string_view text) const {
    auto value = parseBool(text);
    if (!value) return sys::Fail(value.error());
    options.*to = *value;
    return {};
  }
};

// Two booleans under one name, for -it: users of other container tools type
// the two letters together.
template <class O>
struct Bools {
  static constexpr bool boolean = true;
  static constexpr bool repeats = false;
  bool O::*first;
  bool O::*second;
  sys::Status Set(O& options, std::string_view, std::string_view text) const {
    auto value = parseBool(text);
    if (!value) return sys::Fail(value.error());
    options.*first = options.*second = *value;
    return {};
  }
};

// The types are named without their options in a declaration
// (Text{&Options::member}).
template <class O>
Text(std::string O::*) -> Text<O>;
template <class O>
Bool(bool O::*) -> Bool<O>;
template <class O>
Bools(bool O::*, bool O::*) -> Bools<O>;

// A flag that users of other container tools reach for, recognised only to
// be refused with its reason. Being boolean-style, it never swallows the
// next argument.
struct Refused {
  static constexpr bool boolean = true;
  static constexpr bool repeats = false;
  std::string_view reason;
  template <class O>
  sys::Status Set(O&, std::string_view name, std::string_view) const {
    return refuse(name);
  }
  sys::Status refuse(std::string_view name) const;
};

// What the shells offer for a flag's value.
enum class Complete {
  Nothing,   // a text of the user's own
  Inside,    // a path inside the sandbox
  Files,     // a file of the host
  Dirs,      // a directory of the host
  Archives,  // an archive to load (or a directory on the way to one)
  Volume,    // -v: a host path, then one inside, then ro or rw
  EnvNames,  // the name of one of the user's variables
  Booleans,  // false or true, attached with "=" to a boolean-style flag
};

// One declared flag. `Type` is the std::variant of the types a command's
// flags have.
template <class Type>
struct Flag {
  // One or two names for the same flag, as users are taught to type them
  // ("-v", "--volume", "-it"); the parser takes each with one dash or two.
  std::array<std::string_view, 2> names;
  Type type;
  std::string_view value = {};  // the value's name in the usage text; none for a boolean-style flag
  std::string_view help = {};   // what the flag does, in the usage text and the shells; none for a refused one
  bool hidden = false;          // left out of the usage text, which stays short; the man page has it
  Complete complete = Complete::Nothing;
};

// A flag's name without the dashes it is typed with.
constexpr std::string_view bareName(std::string_view spelled) {
  spelled.remove_prefix(spelled.starts_with("--") ? 2 : spelled.starts_with('-') ? 1 : 0);
  return spelled;
}

template <class Type>
bool isBoolean(const Flag<Type>& flag) {
  return std::visit([](const auto& t) { return std::decay_t<decltype(t)>::boolean; }, flag.type);
}

template <class Type>
bool repeats(const Flag<Type>& flag) {
  return std::visit([](const auto& t) { return std::decay_t<decltype(t)>::repeats; }, flag.type);
}

template <class Type>
bool isRefused(const Flag<Type>& flag) {
  return std::visit([](const auto& t) { return std::is_same_v<std::decay_t<decltype(t)>, Refused>; }, flag.type);
}

namespace detail {

// A declared flag's type bound to the options it sets, under one name.
template <class T, class O>
class Bound final : public Value {
 public:
  Bound(const T& type, O& options, std::string_view name) : type_(type), options_(options), name_(name) {}
  sys::Status Set(std::string_view text) override { return type_.Set(options_, name_, text); }
  bool IsBoolFlag() const override { return T::boolean; }

 private:
  const T& type_;
  O& options_;
  std::string_view name_;
};

std::string usageLine(const std::array<std::string_view, 2>& names, std::string_view value, std::string_view help);

}  // namespace detail

// The flag set of `flags`, each bound to `options` under each of its names;
// the names of one flag set the same members, so the last use of either
// counts. The declarations must outlive the flag set.
template <class Type, class O>
FlagSet bindFlags(std::span<const Flag<Type>> flags, O& options) {
  FlagSet set;
  for (const Flag<Type>& flag : flags)
    for (std::string_view spelled : flag.names) {
      if (spelled.empty()) continue;
      const std::string_view name = bareName(spelled);
      set.Own(std::visit(
                  [&](const auto& type) -> std::unique_ptr<Value> {
                    return std::make_unique<detail::Bound<std::decay_t<decltype(type)>, O>>(type, options, name);
                  },
                  flag.type),
              std::string(name));
    }
  return set;
}

// The usage text's lines of `flags`, each ending in a line feed: one for
// every flag with help that is not hidden, in the order declared.
template <class Type>
std::string usageLines(std::span<const Flag<Type>> flags) {
  std::string text;
  for (const Flag<Type>& flag : flags)
    if (!flag.hidden && !flag.help.empty()) text += detail::usageLine(flag.names, flag.value, flag.help);
  return text;
}

}  // namespace cli
