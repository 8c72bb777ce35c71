/*
 * Runs script text through the shell, with std::system for a status and Run for the output.
 */
#include "harness/shell.h"

#include <sys/wait.h>

#include <cstdlib>

#include "harness/exec.h"

namespace harness {

int Sh(const std::string& script) {
  int rc = std::system(script.c_str());
  // A shell killed by signal 9 gives 137, as shells report it.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
}

std::string ShOut(const std::string& script) { return Run("/bin/sh", {"-c", script}).out; }

std::string Q(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace harness
