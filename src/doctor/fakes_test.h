// Test doubles for the checks: a runner that answers from a table and
// records what it was asked, and a directory of programs to use as PATH.
#pragma once

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "doctor/host.h"
#include "sys/fs.h"
#include "sys/tempdir_test.h"

namespace doctor::testing {

// Answers each call whose argument vector is in the table; any other call
// fails as a program that is not installed would.
class FakeRunner {
 public:
  using Call = std::vector<std::string>;

  void Answer(Call call, std::string output, std::optional<std::string> error = std::nullopt) {
    sys::Captured c;
    c.output = std::move(output);
    if (error) c.error = sys::Error(*error);
    table_[std::move(call)] = std::move(c);
  }

  Runner runner() {
    return [this](const Call& call) {
      calls.push_back(call);
      if (auto it = table_.find(call); it != table_.end()) return it->second;
      sys::Captured missing;
      missing.error = sys::Error("exec: \"" + call.at(0) + "\": executable file not found in $PATH");
      return missing;
    };
  }

  // A host that starts programs through this runner, with the given PATH and
  // HOME; a command in its sandbox is the call "sandbox" and the command's
  // words. Every bwrap version passes.
  Host host(std::string path = "", std::string home = "") {
    Runner run = runner();
    SandboxRunner sandbox = [run](const Call& command) {
      Call call{"sandbox"};
      call.insert(call.end(), command.begin(), command.end());
      return run(call);
    };
    Host h{run, std::move(path), std::move(home), sandbox, "", nullptr, nullptr};
    h.cdiSpecDirs = {};  // this machine's own specs have no place in a report the tests compare
    return h;
  }

  // Every call so far, program name first.
  std::vector<Call> calls;

 private:
  std::map<Call, sys::Captured> table_;
};

// A temporary directory holding empty files marked executable under the
// names given: as PATH, enough for a presence test, which starts nothing.
class FakePath {
 public:
  explicit FakePath(const std::vector<std::string>& programs) {
    for (const std::string& p : programs) Add(p, 0755);
  }

  void Add(const std::string& name, mode_t mode) {
    std::string file = dir_ / name;
    (void)sys::WriteFile(file, "");
    ::chmod(file.c_str(), mode);
  }
  // The directory, which is also the PATH value that holds only it.
  const std::string& dir() const { return dir_.path(); }

 private:
  sys::TempDir dir_;
};

}  // namespace doctor::testing
