// Running the built kestrune binary, or another program, the way a user or a
// build script would: a chosen environment and standard input, both output
// streams and the status collected.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harness {

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // the exit status as a shell sees it (signals: 128+N)
};

// The binary under test: $KESTRUNE_BIN, else the one this tree built.
std::string Binary();

// The environment of one invocation. Variables not listed are unset, except
// that PATH defaults to the test's own PATH when `path` is not given.
struct Env {
  std::map<std::string, std::string> vars;
  std::optional<std::string> path;
};
// kestrune's environment on the store `store`, with `home` as HOME.
Env StoreEnv(const std::string& store, const std::string& home);
// The test's own environment, every variable of it.
Env OwnEnv();
// The strings of `env` as a program receives them, with the sanitizers'
// options of the test passed on.
std::vector<std::string> EnvStrings(const Env& env);

struct Invocation {
  std::vector<std::string> args;
  Env env;
  std::string cwd;    // empty: inherit
  std::string stdin;  // fed to the child's standard input
};

// Runs the binary (or `program` when given), in a session of its own without
// a controlling terminal, and collects both streams and the status.
Outcome Exec(const Invocation& inv, const std::string& program = "");
// kestrune ARGS with the test's own environment.
Outcome Exec(const std::vector<std::string>& args);
// PROGRAM ARGS with the test's own environment, `stdin` its standard input:
// the host's programs.
Outcome Run(const std::string& program, const std::vector<std::string>& args, const std::string& stdin = "");
// Shorthand: kestrune ARGS with KESTRUNE_HOME=home (and HOME=home/..).
Outcome Kestrune(const std::vector<std::string>& args, const std::string& home);

// Root only: kestrune (`program` when given, which `user` must be able to
// run) as `user`, through runuser, with the variables of `inv.env` alone
// and the file-creation mask `umask`. Empty `err` and status -1 when there
// is no runuser.
Outcome ExecAs(const std::string& user, const std::string& umask, const Invocation& inv,
               const std::string& program = "");

// PROGRAM ARGS with the test's own environment, in `cwd` when given, as an
// assertion result that carries what the program said when it failed.
::testing::AssertionResult Succeeds(const std::string& program, const std::vector<std::string>& args,
                                    const std::string& cwd = "");

// The lines of `text` (a program's listing), sorted as sort(1) in the C
// locale sorts them.
std::string SortedLines(const std::string& text);

// The program's path through the test's PATH; empty when there is none.
std::string Found(const std::string& program);
// The test's PATH with `dir` first: for stand-ins of the host's programs.
std::string PathWith(const std::string& dir);

}  // namespace harness
