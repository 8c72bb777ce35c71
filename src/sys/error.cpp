#include "sys/error.h"

#include <cstring>

namespace sys {

int Error::Code() const {
  for (const Error* e = this; e != nullptr; e = e->inner_.get())
    if (e->code_ != 0) return e->code_;
  return 0;
}

std::string Reason(int code) {
  std::string text = strerrordesc_np(code) ? strerrordesc_np(code) : "errno " + std::to_string(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error PathError(std::string_view op, std::string_view path, int code) {
  std::string message;
  message.reserve(op.size() + path.size() + 32);
  message.append(op).append(" ").append(path).append(": ").append(Reason(code));
  return Error(std::move(message), code);
}

}  // namespace sys
