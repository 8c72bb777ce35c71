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

// A blob that is no JSON says why, in the library's words and at which
// byte (counted from 1; the end of input is past the last), without what it read of the blob; one that is JSON but no
// object says that.
TEST(ImageConfig, WhyABlobIsRefused) {
  struct Case {
    std::string blob, error;
  } cases[] = {
      {"{\"Env\":[\"A=\xff\"]}", "config: not valid JSON at byte 12: invalid string: ill-formed UTF-8 byte"},
      {"{\"Env\":[\"A=\xc3\x28\"]}", "config: not valid JSON at byte 13: invalid string: ill-formed UTF-8 byte"},
      {R"({"Env":["A=\ud800"]})",
       "config: not valid JSON at byte 18: invalid string: surrogate U+D800..U+DBFF must be followed by "
       "U+DC00..U+DFFF"},
      {R"({"Env":["A=\udc00x"]})",
       "config: not valid JSON at byte 17: invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
      {"{\"Env\":[\"\x1b[2J\xff\"]}",
       "config: not valid JSON at byte 10: invalid string: control character U+001B (ESC) must be escaped to "
       "\\u001B"},
      {R"({"os":1e999})", "config: not valid JSON at byte 11: number overflow"},
      {"not json", "config: not valid JSON at byte 2: invalid literal"},
      {"", "config: not valid JSON at byte 0: unexpected end of input; expected '[', '{', or a literal"},
      {"[]", "config: not a JSON object"},
      {R"("text")", "config: not a JSON object"},
  };
  for (const Case& c : cases) {
    auto got = parseImageConfig(c.blob, "config");
    ASSERT_FALSE(got) << c.blob;
    EXPECT_EQ(got.error().Message(), c.error) << c.blob;
  }
  // A valid surrogate pair is a character like any other.
  auto pair = parseImageConfig(R"({"config":{"Env":["A=\ud83d\ude00"]}})", "config");
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_EQ(pair->Env.at(0).second, "\xf0\x9f\x98\x80");
}

// The most that a sandbox can be given loads; one more is refused with the
// limit named.
TEST(ImageConfig, WhatASandboxCannotBeGiven) {
  auto list = [](size_t n, const std::string& word) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + word + "\"";
    return out + "]";
  };
  auto blob = [](const std::string& run) { return "{\"config\":{" + run + "}}"; };
  const std::string longest(maxArgumentBytes, 'x');
  // Seven entries of the longest length and two words that fill the rest
  // to the byte, each with its NUL.
  const size_t rest = maxCommandBytes - 7 * (maxArgumentBytes + 1) - 2;
  auto filled = [&](const std::string& last) {
    return "\"Env\":" + list(7, "V=" + longest.substr(2)) + ",\"Cmd\":[\"" + std::string(rest, 'c') + "\",\"" + last +
           "\"]";
  };
  struct Case {
    std::string run, error;  // error: empty when it loads
  } cases[] = {
      {"\"Env\":" + list(maxEnvEntries, "A=1"), ""},
      {"\"Env\":" + list(maxEnvEntries + 1, "A=1"), "c: 1001 Env entries; a sandbox takes at most 1000"},
      {"\"Entrypoint\":" + list(600, "e") + ",\"Cmd\":" + list(400, "c"), ""},
      {"\"Entrypoint\":" + list(600, "e") + ",\"Cmd\":" + list(401, "c"),
       "c: Entrypoint and Cmd hold 1001 words; a sandbox takes at most 1000"},
      {"\"Env\":[\"K=" + longest.substr(2) + "\"]", ""},
      {"\"Env\":[\"K=" + longest.substr(1) + "\"]",
       "c: Env entry \"K\" is 131072 bytes long; the kernel passes at most 131071 as one"},
      {"\"Cmd\":[\"sh\",\"" + longest + "\"]", ""},
      {"\"Entrypoint\":[\"sh\"],\"Cmd\":[\"-c\",\"" + longest + "x\"]",
       "c: Cmd word 2 is 131072 bytes long; the kernel passes at most 131071 as one"},
      {filled(""), ""},
      {filled("x"), "c: Env, Entrypoint and Cmd hold 1048577 bytes; a sandbox takes at most 1048576"},
      {"\"WorkingDir\":\"/" + std::string(maxWorkingDirBytes - 1, 'w') + "\"", ""},
      {"\"WorkingDir\":\"/" + std::string(maxWorkingDirBytes, 'w') + "\"",
       "c: WorkingDir is 4096 bytes long; a sandbox can change only to one of at most 4095"},
  };
  for (const Case& c : cases) {
    auto got = parseImageConfig(blob(c.run), "c");
    const std::string label = c.run.substr(0, 40) + "... (" + std::to_string(c.run.size()) + " bytes)";
    if (c.error.empty()) {
      EXPECT_TRUE(got) << label << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got) << label;
    EXPECT_EQ(got.error().Message(), c.error) << label;
  }
}

}  // namespace
}  // namespace image
