// Lexical path functions: plain string work, no file-system calls (Abs reads
// the current directory for a relative path).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "sys/error.h"

namespace sys {

// Collapses repeated separators, removes "." elements, resolves ".." against
// the preceding element (dropping it at the root) and drops a trailing
// separator; the empty path cleans to ".".
std::string Clean(std::string_view path);
// The non-empty elements joined with "/", then cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elems);
// Everything before the last separator, cleaned.
std::string Dir(std::string_view path);
// The last element after trailing separators are removed; "/" for a path of
// separators only, "." for the empty path.
std::string Base(std::string_view path);
// From the last "." in the last element to the end; "" when there is none.
std::string_view Ext(std::string_view path);
// Joined onto the current directory when relative, then cleaned.
Result<std::string> Abs(std::string_view path);

}  // namespace sys
