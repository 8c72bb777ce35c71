#include "image/config.h"

#include <gtest/gtest.h>

namespace image {
namespace {

// Members that images leave out or set to null, as docker build writes
// them, read as absent; what is there keeps its order.
TEST(ImageConfig, AbsentAndNullMembers) {
  struct Case {
    std::string blob;
    std::vector<std::string> command;  // Entrypoint then Cmd
    std::string workingDir;
    size_t env;
  } cases[] = {
      {R"({})", {}, "", 0},
      {R"({"config":null})", {}, "", 0},
      {R"({"config":{"Env":null,"Entrypoint":null,"Cmd":["sh"],"WorkingDir":"","Labels":null,"User":null}})",
       {"sh"},
       "",
       0},
      {R"({"config":{"Env":["A=1","A=","B=x=y"],"Entrypoint":["/e",""],"Cmd":[],"WorkingDir":"/w"}})",
       {"/e", ""},
       "/w",
       3},
  };
  for (const Case& c : cases) {
    auto got = parseImageConfig(c.blob, "config");
    ASSERT_TRUE(got) << c.blob << ": " << got.error().Message();
    std::vector<std::string> command = got->Entrypoint;
    command.insert(command.end(), got->Cmd.begin(), got->Cmd.end());
    EXPECT_EQ(command, c.command) << c.blob;
    EXPECT_EQ(got->WorkingDir, c.workingDir) << c.blob;
    EXPECT_EQ(got->Env.size(), c.env) << c.blob;
  }
  auto env = parseImageConfig(R"({"config":{"Env":["A=1","A=","B=x=y"]}})", "config");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"A", ""}, {"B", "x=y"}}));
  for (const char* bad : {"[]", "not json", R"({"config":[]})", R"({"os":1})", R"({"config":{"User":7}})"})
    EXPECT_FALSE(parseImageConfig(bad, "config")) << bad;
}

}  // namespace
}  // namespace image
