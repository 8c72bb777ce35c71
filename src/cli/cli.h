// The command-line front end: dispatch on the first argument, one error line
// and status 125 for every failure before a sandboxed command runs.
#pragma once

#include <string>
#include <vector>

#include "sys/error.h"

namespace cli {

inline constexpr int exitCLIError = 125;

using Args = std::vector<std::string>;

int Main(const Args& args);

// Writes the usage text to `fd`; a failed write is ignored.
void usage(int fd);

// Writes "kestrune: MESSAGE\n" to standard error and returns exitCLIError.
int fail(const sys::Error& error);

// Subcommand handlers, each given the arguments after its word.
int runCmd(const Args& args);
int loadCmd(const Args& args);
int saveCmd(const Args& args);
int imagesCmd(const Args& args);
int rmiCmd(const Args& args);
int inspectCmd(const Args& args);
int doctorCmd(const Args& args);
// The SPANK plugin's sandbox of a job step (step.cpp); not a command for users.
int spankStepCmd(const Args& args);

}  // namespace cli
