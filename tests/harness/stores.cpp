/*
 * Points every command at the test's own store through env(), and builds the demo image before
 * each bwrap test.
 */
#include "harness/stores.h"

#include "harness/files.h"

namespace harness {

Outcome StoreTest::kestrune(std::vector<std::string> args) const {
  Invocation inv;
  inv.args = std::move(args);
  inv.env = env();
  return Exec(inv);
}

std::string StoreTest::snapshot(const std::string& prune) const { return Tree(t_.path(), {}, {prune}); }

void DemoStore::SetUp() {
  // Returns from SetUp when it skips, so no image is built then.
  SKIP_WITHOUT_BWRAP();
  ASSERT_TRUE(MakeImage(home(), "demo")) << "busybox is missing";
}

Invocation DemoStore::inv(std::vector<std::string> args) const {
  Invocation i;
  i.args = {"run", "--rm"};
  i.args.insert(i.args.end(), args.begin(), args.end());
  i.env = env();
  return i;
}

}  // namespace harness
