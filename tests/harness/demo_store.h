// The fixture of the tests of run against the real bwrap: a store of the
// test's own that holds "demo", a busybox image.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/exec.h"
#include "harness/fixtures.h"

namespace harness {

// Skipped where bwrap cannot make a user namespace. A test that adds to
// SetUp calls DemoStore::SetUp first and stops when it skipped or failed.
class DemoStore : public ::testing::Test {
 protected:
  void SetUp() override;
  // The store, below the test's directory, which is HOME.
  std::string home() const { return t_ / "store"; }
  // kestrune run --rm ARGS on this store.
  Invocation inv(std::vector<std::string> args) const;

  TempDir t_;
};

}  // namespace harness

// The skip of a test that needs the real bwrap, where bwrap cannot work.
#define SKIP_WITHOUT_BWRAP() \
  if (!harness::BwrapWorks()) GTEST_SKIP() << "bwrap cannot make a user namespace here"
