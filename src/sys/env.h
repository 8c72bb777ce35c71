// The process's environment.
#pragma once

#include <string>

namespace sys {

// The variable's value, or "" when it is unset (set-but-empty is the same).
std::string Getenv(const char* name);

}  // namespace sys
