/*
 * Runs kestrune on a store inside the fixture's temporary directory, and lists that directory as
 * text that two calls can compare.
 */
#include "harness/stores.h"

#include "harness/shell.h"

namespace harness {

Outcome StoreTest::kestrune(std::vector<std::string> args) const {
  Invocation inv;
  inv.args = std::move(args);
  inv.env = env();
  return Exec(inv);
}

std::string StoreTest::snapshot(const std::string& prune) const {
  // The pruned path itself is left out too; sort makes the text independent of directory order.
  return ShOut("find " + Q(t_.path()) + " -path " + Q(prune) + " -prune -o -printf '%p %y %m %s %T@\\n' | sort");
}

void DemoStore::SetUp() {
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
