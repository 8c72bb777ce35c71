// Error values. Every fallible operation returns std::expected<T, Error> (or
// Status when there is no result); only the front end prints an error.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace sys {

class Error {
 public:
  explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}
  // A wrapping error: `message` already holds the inner error's text in place;
  // the inner error stays inspectable.
  Error(std::string message, Error inner)
      : message_(std::move(message)), code_(0), inner_(std::make_shared<const Error>(std::move(inner))) {}

  const std::string& Message() const { return message_; }
  // The errno this error came from, or the nearest wrapped one's; 0 if none.
  int Code() const;
  bool Is(int code) const { return code != 0 && Code() == code; }
  const Error* Inner() const { return inner_.get(); }

 private:
  std::string message_;
  int code_;
  std::shared_ptr<const Error> inner_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

// The C library's strerror text with its first letter in lower case.
std::string Reason(int code);

// "OP PATH: REASON", carrying the errno. A path that holds what a terminal
// would act on (a name from an image) is shown in %q form.
Error PathError(std::string_view op, std::string_view path, int code);

}  // namespace sys
