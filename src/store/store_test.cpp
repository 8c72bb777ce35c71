/*
 * Checks how the store root follows from the environment, which names the image pattern takes, and
 * what RootFS and List make of the things found on disk. The environment test changes the
 * variables of the whole process and relies on a guard to put them back. The directory tests build
 * a real tree in a temporary directory, and their steps depend on order, since each one works on
 * what the earlier ones left there.
 */
#include "store/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/names.h"
#include "sys/fs.h"
#include "sys/path.h"
#include "sys/tempdir_test.h"

namespace store {
namespace {

// Restores both variables in its destructor, so that they come back even when a failed ASSERT
// returns early from the test.
class EnvGuard {
 public:
  EnvGuard() {
    save("HOME", home_);
    save("KESTRUNE_HOME", ks_);
  }
  ~EnvGuard() {
    restore("HOME", home_);
    restore("KESTRUNE_HOME", ks_);
  }

 private:
  static void save(const char* n, std::optional<std::string>& v) {
    // An unset variable leaves `v` empty, which restore turns into unsetenv; a variable set to ""
    // is kept apart from it.
    if (const char* s = getenv(n)) v = s;
  }
  static void restore(const char* n, const std::optional<std::string>& v) {
    if (v)
      setenv(n, v->c_str(), 1);
    else
      unsetenv(n);
  }
  std::optional<std::string> home_, ks_;
};

TEST(Default, FromTheEnvironment) {
  EnvGuard guard;
  auto cwd = sys::Getwd();
  ASSERT_TRUE(cwd);
  const std::string parent = sys::Dir(*cwd);
  struct Case {
    const char* ks;  // nullptr: unset
    const char* home;
    std::string root;  // empty: error
  } cases[] = {
      {"/data/store/", "/home/u", "/data/store/"},
      // A relative root is made absolute at once: the sandbox needs an
      // absolute root filesystem, and messages name the place used.
      {"rel/store", nullptr, *cwd + "/rel/store"},
      {"../x/./y/", nullptr, sys::Join({parent, "x/y"})},
      {nullptr, "h", *cwd + "/h/.kestrune"},
      {nullptr, "/home/u/", "/home/u/.kestrune"},
      {"", "/", "/.kestrune"},
      {"", nullptr, ""},
      {nullptr, "", ""},
  };
  for (const auto& c : cases) {
    // Both variables are set or unset in each round, so nothing carries over from the case before.
    // An empty KESTRUNE_HOME counts as unset and falls through to HOME.
    c.ks ? setenv("KESTRUNE_HOME", c.ks, 1) : unsetenv("KESTRUNE_HOME");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    auto s = Default();
    if (c.root.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), "cannot resolve the store root: $HOME is not defined");
      EXPECT_NE(s.error().Inner(), nullptr);
    } else {
      ASSERT_TRUE(s) << c.root;
      EXPECT_EQ(s->Root, c.root);
    }
  }
  EXPECT_EQ(Store{"/data/store/"}.imageDir("alpine"), "/data/store/images/alpine");
}

// This is the pattern alone: x.tmp matches here, although List leaves it out as a reserved name.
TEST(NamePattern, Matches) {
  for (const char* ok : {"a", "0", "alpine", "a-b", "a.b", "a_b", "ubuntu-22.04", "x.tmp", "9"})
    EXPECT_TRUE(nameRe.Match(ok)) << ok;
  for (const char* bad : {"", "Alpine", ".hidden", "-x", "_x", "a/b", "alpine ", "alpine\n", "é", "a\xff", "..", "."})
    EXPECT_FALSE(nameRe.Match(bad)) << bad;
}

class StoreDir : public ::testing::Test {
 protected:
  // A failed ASSERT returns from this helper only; the calling test goes on.
  void mkdirs(const std::string& rel) { ASSERT_TRUE(sys::MkdirAll(root + "/" + rel)); }
  sys::TempDir tmp;
  const std::string root = tmp.path();
  Store s{root};
};

TEST_F(StoreDir, RootFS) {
  for (const char* bad : {"Alpine", "", ".hidden", "a/b", "alpine "}) {
    auto r = s.RootFS(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), std::string("invalid image name: \"") + bad + "\"");
  }
  const std::string missing = "no such image: alpine (load it with: kestrune load -i ARCHIVE --name alpine)";
  EXPECT_EQ(s.RootFS("alpine").error().Message(), missing);
  mkdirs("images/alpine");
  EXPECT_EQ(s.RootFS("alpine").error().Message(), missing);
  ASSERT_TRUE(sys::WriteFile(root + "/images/alpine/rootfs", ""));
  EXPECT_EQ(s.RootFS("alpine").error().Message(), missing);
  ASSERT_EQ(unlink((root + "/images/alpine/rootfs").c_str()), 0);
  // RootFS follows links, so a dangling one is a missing image, while the link to a directory
  // below is accepted and returned under its own path, not its target's.
  ASSERT_EQ(symlink("/nonexistent", (root + "/images/alpine/rootfs").c_str()), 0);
  EXPECT_EQ(s.RootFS("alpine").error().Message(), missing);
  ASSERT_EQ(unlink((root + "/images/alpine/rootfs").c_str()), 0);
  mkdirs("elsewhere");
  ASSERT_EQ(symlink((root + "/elsewhere").c_str(), (root + "/images/alpine/rootfs").c_str()), 0);
  EXPECT_EQ(*s.RootFS("alpine"), root + "/images/alpine/rootfs");
  mkdirs("images/base/rootfs");
  EXPECT_EQ(*s.RootFS("base"), root + "/images/base/rootfs");
  // A staging directory is never an image, not even while it exists.
  mkdirs("images/base.tmp/rootfs");
  EXPECT_EQ(s.RootFS("base.tmp").error().Message(),
            "no such image: base.tmp (load it with: kestrune load -i ARCHIVE --name base.tmp)");
}

TEST_F(StoreDir, List) {
  EXPECT_TRUE(Store{root + "/missing/deeper"}.List()->empty());
  EXPECT_TRUE(s.List()->empty());
  for (const char* d : {"images/ab", "images/a_b", "images/a0", "images/a.b", "images/a-b", "images/Zeta",
                        "images/x.tmp", "images/target"})
    mkdirs(d);
  ASSERT_TRUE(sys::WriteFile(root + "/images/file", ""));
  ASSERT_EQ(symlink("target", (root + "/images/link").c_str()), 0);
  auto names = s.List();
  ASSERT_TRUE(names);
  // Byte order puts '-' before '.', then '0', '_' and 'b'. Zeta and x.tmp fail the name check; the
  // file and the link are not directories.
  EXPECT_EQ(*names, (std::vector<std::string>{"a-b", "a.b", "a0", "a_b", "ab", "target"}));

  ASSERT_TRUE(sys::WriteFile(root + "/plain", ""));
  // A plain file as root gives ENOTDIR, not the ENOENT that List takes for an empty store.
  auto bad = Store{root + "/plain"}.List();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "open " + root + "/plain/images: not a directory");
}

}  // namespace
}  // namespace store
