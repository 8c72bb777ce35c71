// The flag syntax shared by every subcommand: "-name" and "--name" are the
// same flag, a value is attached with "=" or taken from the next argument,
// parsing stops at the first positional argument or after "--". The parser
// never prints; failures come back as error values with fixed messages.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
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

}  // namespace cli
