/*
 * Skips where bwrap cannot work, else builds the demo image, on which inv then composes run
 * commands for the tests.
 */
#include "harness/demo_store.h"

namespace harness {

void DemoStore::SetUp() {
  SKIP_WITHOUT_BWRAP();
  ASSERT_TRUE(MakeImage(home(), "demo")) << "busybox is missing";
}

Invocation DemoStore::inv(std::vector<std::string> args) const {
  Invocation i;
  i.args = {"run", "--rm"};
  i.args.insert(i.args.end(), args.begin(), args.end());
  i.env = StoreEnv(home(), t_.path());
  return i;
}

}  // namespace harness
