// The fixtures of the tests that work on a store of their own.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/exec.h"
#include "harness/fixtures.h"

namespace harness {

// A fresh directory, the test's HOME, that holds the store.
class StoreTest : public ::testing::Test {
 protected:
  std::string home() const { return t_ / "store"; }
  std::string images() const { return home() + "/images"; }
  Env env() const { return StoreEnv(home(), t_.path()); }
  // kestrune ARGS on this store.
  Outcome kestrune(std::vector<std::string> args) const;
  // Everything under the test's directory but `prune`, with kinds, modes,
  // sizes and times, to tell whether anything changed.
  std::string snapshot(const std::string& prune = "") const;

  TempDir t_;
};

// The fixture of the tests of run against the real bwrap: the store holds
// "demo", a busybox image. Skipped where bwrap cannot make a user namespace.
// A test that adds to SetUp calls DemoStore::SetUp first and stops when it
// skipped or failed.
class DemoStore : public StoreTest {
 protected:
  void SetUp() override;
  // kestrune run --rm ARGS on this store.
  Invocation inv(std::vector<std::string> args) const;
};

}  // namespace harness

// The skip of a test that needs the real bwrap, where bwrap cannot work.
#define SKIP_WITHOUT_BWRAP() \
  if (!harness::BwrapWorks()) GTEST_SKIP() << "bwrap cannot make a user namespace here"
