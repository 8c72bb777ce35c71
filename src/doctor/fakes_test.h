// Test doubles for the checks: a runner that answers from a table and
// records what it was asked, and a PATH (and HOME) under the test's control.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "doctor/report.h"
#include "sys/fs.h"

namespace doctor::testing {

// Answers each call whose program and arguments are in the table; any other
// call fails as a program that is not installed would.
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
    return [this](const std::string& program, const std::vector<std::string>& args) {
      Call call{program};
      call.insert(call.end(), args.begin(), args.end());
      calls.push_back(call);
      if (auto it = table_.find(call); it != table_.end()) return it->second;
      sys::Captured missing;
      missing.error = sys::Error("exec: \"" + program + "\": executable file not found in $PATH");
      return missing;
    };
  }

  // Every call so far, program name first.
  std::vector<Call> calls;

 private:
  std::map<Call, sys::Captured> table_;
};

// Sets an environment variable (or unsets it for nullopt) for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A temporary directory that PATH consists of alone, holding empty files
// marked executable under the names given: enough for a presence test,
// which starts nothing.
class FakePath {
 public:
  explicit FakePath(const std::vector<std::string>& programs) {
    std::string tmpl = "/tmp/doctor-test-XXXXXX";
    if (const char* t = ::getenv("TMPDIR"); t && *t) tmpl = std::string(t) + "/doctor-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) ::abort();
    dir_ = tmpl;
    for (const std::string& p : programs) Add(p, 0755);
    path_.emplace("PATH", dir_);
  }
  ~FakePath() { (void)sys::RemoveAll(dir_); }
  FakePath(const FakePath&) = delete;
  FakePath& operator=(const FakePath&) = delete;

  void Add(const std::string& name, mode_t mode) {
    std::string file = dir_ + "/" + name;
    (void)sys::WriteFile(file, "");
    ::chmod(file.c_str(), mode);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::optional<ScopedEnv> path_;
};

}  // namespace doctor::testing
