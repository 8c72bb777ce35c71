#include <sys/stat.h>

#include <gtest/gtest.h>

#include "doctor/checks.h"
#include "sys/fs.h"
#include "sys/tempdir_test.h"

namespace doctor {
namespace {

// The devices of the specs in one line that passes, and a warning for each
// spec a run would leave out or refuse; nothing at all without specs.
TEST(CdiChecks, DevicesAndProblems) {
  sys::TempDir t;
  Report empty;
  cdiChecks(empty, {t / "none"});
  EXPECT_TRUE(empty.Checks.empty());
  EXPECT_TRUE(empty.Warnings.empty());

  ASSERT_TRUE(
      sys::WriteFile(t / "gpu.yaml",
                     "cdiVersion: 0.5.0\nkind: acme.com/gpu\ndevices:\n- {name: all, containerEdits: {env: [A=1]}}\n"
                     "- {name: \"0\", containerEdits: {env: [A=0]}}\n"));
  ASSERT_TRUE(sys::WriteFile(t / "broken.json", "{"));
  ASSERT_TRUE(sys::WriteFile(t / "open.json", "{}"));
  ASSERT_EQ(::chmod((t / "open.json").c_str(), 0666), 0);
  Report r;
  cdiChecks(r, {t.path(), t / "none"});
  ASSERT_EQ(r.Checks.size(), 1u);
  EXPECT_TRUE(r.Checks[0].OK);
  EXPECT_EQ(r.Checks[0].Msg, "CDI devices in " + t.path() + ", " + t / "none" + ": acme.com/gpu=0, acme.com/gpu=all");
  EXPECT_EQ(r.Warnings, (std::vector<std::string>{
                            "CDI spec " + t / "broken.json" + " is left out: invalid JSON at line 1, column 2",
                            "CDI spec " + t / "open.json" + " is refused: it is writable by any user"}));
}

}  // namespace
}  // namespace doctor
