// For tests: a fresh directory below `base` ($TMPDIR by default; /tmp when
// that is unset or empty), removed with all it holds at destruction,
// read-only directories included. The unit tests of
// every module and the black-box harness use this one.
#pragma once

#include <cstdlib>
#include <string>

#include "sys/fs.h"

namespace sys {

class TempDir {
 public:
  explicit TempDir(const char* base = std::getenv("TMPDIR")) {
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kestrune-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() { (void)RemoveAll(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

}  // namespace sys
