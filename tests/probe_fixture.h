// A store with the busybox image "demo" holding the isolation probe at
// /probe, for the tests that attack the user's session from the sandbox.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace harness {

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!BwrapWorks()) GTEST_SKIP() << "bwrap cannot make a user namespace here";
    home_ = t_ / "store";
    ASSERT_TRUE(MakeImage(home_, "demo"));
    rootfs_ = home_ + "/images/demo/rootfs";
    probe_ = IsolationProbe();
    ASSERT_FALSE(probe_.empty()) << "the probe cannot be built (gcc -static)";
    ASSERT_TRUE(Copy(probe_, rootfs_ + "/probe"));
  }

  Env env() {
    Env e;
    e.vars["KESTRUNE_HOME"] = home_;
    e.vars["HOME"] = t_.path();
    return e;
  }
  // kestrune run --rm ARGS
  std::vector<std::string> run(std::vector<std::string> args) {
    std::vector<std::string> argv = {Binary(), "run", "--rm"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  TempDir t_;
  std::string home_, rootfs_, probe_;
};

// "NAME RESULT" lines of the probe, by name.
inline std::map<std::string, std::string> ProbeResults(const std::string& output) {
  std::map<std::string, std::string> r;
  size_t start = 0;
  for (size_t nl; (nl = output.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = output.substr(start, nl - start);
    if (size_t sp = line.find(' '); sp != std::string::npos) r[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return r;
}

}  // namespace harness
