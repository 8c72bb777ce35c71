// Shell command lines, for the tests whose point is a shell: a script of
// steps, a stand-in of a host program. Every path or text put into a command
// line goes through Q.
#pragma once

#include <string>

namespace harness {

// Runs a shell command line in the test's environment; returns its status.
int Sh(const std::string& script);
// Like Sh, returning standard output.
std::string ShOut(const std::string& script);
// `s` as one word of a shell command line, whatever it holds: in single
// quotes, each single quote of it written as '\''.
std::string Q(const std::string& s);

}  // namespace harness
