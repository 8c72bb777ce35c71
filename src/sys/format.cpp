/*
 * Expands the % verbs of a message in one pass, taking the arguments in order. The argument's kind
 * decides how it is printed; the verb only matters for %q on text, %.1f on floats and %w on
 * errors. FormatList and ErrorfList share this pass, and the latter also keeps the error that %w
 * took as the inner one.
 */
#include "sys/format.h"

#include <cstdio>

#include "sys/quote.h"

namespace sys {
namespace {

// Formats into `out`; returns the argument that %w consumed, if any.
const Error* formatInto(std::string& out, std::string_view format, std::initializer_list<FormatArg> args) {
  const Error* wrapped = nullptr;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A single % at the very end has no verb and is copied as it stands.
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    std::string_view rest = format.substr(i + 1);
    if (rest[0] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    size_t verbLen = rest.starts_with(".1f") ? 3 : 1;
    std::string_view verb = rest.substr(0, verbLen);
    // Only the verb is skipped here, as the loop's ++i accounts for the %: for "%.1f" at 0, i
    // becomes 3 and then 4.
    i += verbLen;
    // "%s %d" with the one argument "a" gives "a %!d(MISSING)". Surplus arguments are ignored.
    if (next == args.end()) {
      out.append("%!").append(verb).append("(MISSING)");
      continue;
    }
    const FormatArg& arg = *next++;
    switch (arg.kind()) {
      case FormatArg::Kind::Text:
        if (verb == "q")
          out.append(Quote(arg.text()));
        else
          out.append(arg.text());
        break;
      case FormatArg::Kind::Int: out.append(std::to_string(arg.integer())); break;
      case FormatArg::Kind::Float: {
        char buf[64];
        (void)std::snprintf(buf, sizeof buf, verb == ".1f" ? "%.1f" : "%g", arg.floating());
        out.append(buf);
        break;
      }
      case FormatArg::Kind::Err:
        out.append(arg.error()->Message());
        // With several %w the last one is kept.
        if (verb == "w") wrapped = arg.error();
        break;
    }
  }
  return wrapped;
}

}  // namespace

std::string FormatList(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 64);
  formatInto(out, format, args);
  return out;
}

Error ErrorfList(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 64);
  const Error* wrapped = formatInto(out, format, args);
  if (wrapped != nullptr) return Error(std::move(out), *wrapped);
  return Error(std::move(out));
}

}  // namespace sys
