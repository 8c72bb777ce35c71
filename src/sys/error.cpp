/*
 * Words errno values as messages and finds the code behind wrapped errors, where the outermost
 * nonzero one wins.
 */
#include "sys/error.h"

#include <cstring>

#include "sys/quote.h"
#include "sys/text.h"

namespace sys {

int Error::Code() const {
  for (const Error* e = this; e != nullptr; e = e->inner_.get())
    if (e->code_ != 0) return e->code_;
  return 0;
}

std::string Reason(int code) {
  // strerrordesc_np returns null for a number it does not know, so 9999 reads "errno 9999".
  return LowerFirst(strerrordesc_np(code) ? strerrordesc_np(code) : "errno " + std::to_string(code));
}

Error PathError(std::string_view op, std::string_view path, int code) {
  std::string message;
  message.reserve(op.size() + path.size() + 32);
  message.append(op).append(" ").append(QuoteIfNeeded(path)).append(": ").append(Reason(code));
  return Error(std::move(message), code);
}

}  // namespace sys
