/*
 * Copies an environment variable's value into a string of the caller's own.
 */
#include "sys/env.h"

#include <cstdlib>

namespace sys {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace sys
