// A printf-style formatter with the verbs the system's messages use:
// %s text, %d integer, %v error text, %q quoted text, %w wrapped error,
// %.1f one decimal, %% a percent sign.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "sys/error.h"

namespace sys {

class FormatArg {
 public:
  enum class Kind { Text, Int, Float, Err };
  FormatArg(std::string_view s) : kind_(Kind::Text), text_(s) {}
  FormatArg(const std::string& s) : kind_(Kind::Text), text_(s) {}
  FormatArg(const char* s) : kind_(Kind::Text), text_(s) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  FormatArg(I i) : kind_(Kind::Int), int_(static_cast<std::int64_t>(i)) {}
  FormatArg(double d) : kind_(Kind::Float), float_(d) {}
  FormatArg(const Error& e) : kind_(Kind::Err), error_(&e) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  std::int64_t integer() const { return int_; }
  double floating() const { return float_; }
  const Error* error() const { return error_; }

 private:
  Kind kind_;
  std::string_view text_;
  std::int64_t int_ = 0;
  double float_ = 0;
  const Error* error_ = nullptr;
};

std::string FormatList(std::string_view format, std::initializer_list<FormatArg> args);

template <class... A>
std::string Format(std::string_view format, const A&... args) {
  return FormatList(format, {FormatArg(args)...});
}

// Like Format, but the result is an Error; the argument consumed by %w (if
// any) becomes the wrapped inner error.
Error ErrorfList(std::string_view format, std::initializer_list<FormatArg> args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return ErrorfList(format, {FormatArg(args)...});
}

}  // namespace sys
