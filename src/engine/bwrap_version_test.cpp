#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/internal.h"

namespace engine {
namespace {

const std::string tooOld = " is too old: kestrune needs bubblewrap " + std::string(OldestBwrap) + " or later";

// The version is the first dotted number of bwrap's --version; a release
// older than the oldest is asked for its --help, which must list each option.
TEST(BwrapVersion, Judged) {
  struct Case {
    std::string version, help;
    std::string want;  // empty: not too old
    bool helpAsked;
  } cases[] = {
      {"bubblewrap 0.4.1\n", "", "bwrap 0.4.1" + tooOld, true},
      {"bubblewrap 0.4.1\n", "    --clearenv    Unset all environment variables\n", "", true},
      {"bubblewrap 0.4.1\n", "--clearenv-all", "bwrap 0.4.1" + tooOld, true},
      {"bubblewrap 0.9\n", "", "bwrap 0.9.0" + tooOld, true},
      {"bubblewrap 1\n", "", "", false},
      {"bubblewrap " + std::string(OldestBwrap), "", "", false},
      {"bubblewrap 0.12.0-dirty", "", "", false},
      {"bubblewrap 0.10.0.1", "", "", false},
      {"bubblewrap", "", "", false},
      {"", "", "", false},
  };
  for (const Case& c : cases) {
    bool asked = false;
    auto help = [&] {
      asked = true;
      return c.help;
    };
    EXPECT_EQ(tooOldFor(c.version, help, {"--clearenv"}).value_or(""), c.want) << c.version << " / " << c.help;
    EXPECT_EQ(asked, c.helpAsked) << c.version;
  }
  // Every option the vector may pass counts for the diagnosis.
  EXPECT_EQ(BwrapTooOld("bubblewrap 0.8.0", [] { return std::string("--clearenv"); }).value_or(""),
            "bwrap 0.8.0" + tooOld);
}

// The overlay serves only a writable root: a bwrap without it runs every
// other sandbox, and one that lacks nothing else lacks only the writable root.
TEST(BwrapVersion, TheOverlayIsForAWritableRootAlone) {
  std::string everyRun;
  for (std::string_view o : vectorOptions())
    if (o != "--overlay-src" && o != "--tmp-overlay") everyRun += std::string(o) + "\n";
  auto help = [&] { return everyRun; };
  const std::string lacksOverlay = "--writable-tmpfs needs bubblewrap 0.9.0 or later; this bwrap is 0.8.0";
  EXPECT_EQ(BwrapTooOld("bubblewrap 0.8.0", help), std::nullopt);
  EXPECT_EQ(tooOldFor("bubblewrap 0.8.0", help, {"--clearenv", "--overlay-src", "--tmp-overlay"}), lacksOverlay);
  EXPECT_EQ(tooOldFor("bubblewrap 0.8.0", [] { return std::string(); }, {"--clearenv", "--tmp-overlay"}),
            "bwrap 0.8.0" + tooOld);
  // 0.9.0 has the overlay without --ro-bind-fd, which a writable root needs not.
  auto overlayOnly = [] { return std::string("--overlay-src --tmp-overlay --clearenv"); };
  EXPECT_EQ(tooOldFor("bubblewrap 0.9.0", overlayOnly, {"--clearenv", "--overlay-src", "--tmp-overlay"}), std::nullopt);
  EXPECT_EQ(WritableRootLack("bubblewrap 0.8.0", help), lacksOverlay);
}

// The table of options knows every option of every kind of vector (a root
// made on a tmpfs, a writable one, a detached sandbox, each kind of mount),
// and no other.
TEST(BwrapVersion, TheTableIsTheVectorsOptions) {
  RunSpec spec{"/r",
               {{MountMode::Bind, "/a", "/a"},
                {MountMode::RoBind, "/b", "/b"},
                {MountMode::Tmpfs, "", "/c"},
                {MountMode::DevBind, "/dev/null", "/d"}},
               {{"K", "--clearenv"}},
               "/w",
               {"sh", "--uid"}};
  Mountpoints points = asWritten(spec);
  points.tmpfsRoot.emplace();
  points.tmpfsRoot->push_back(TopEntry{"bin", "", sys::Fd(), firstTopEntryFd});
  points.tmpfsRoot->push_back(TopEntry{"lib", "usr/lib", sys::Fd(), -1});
  points.workdir = "/c/w";
  Mountpoints writable = asWritten(spec);
  writable.overlay = "/r";
  std::vector<std::string_view> seen;
  for (const std::vector<std::string>& v :
       {vectorWith(Bwrap{}, spec, points, true), *Argv(Bwrap{}, spec), vectorWith(Bwrap{}, spec, writable)}) {
    auto used = optionsOf(v);
    ASSERT_TRUE(used.has_value());
    for (std::string_view o : *used)
      if (std::find(seen.begin(), seen.end(), o) == seen.end()) seen.push_back(o);
  }
  std::vector<std::string_view> all = vectorOptions();
  std::sort(seen.begin(), seen.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(seen, all);
  // A word where an option belongs that the table does not know: no judgment.
  EXPECT_FALSE(optionsOf({"bwrap", "--unshare-user", "--overlay", "a", "b", "c", "--", "sh"}).has_value());
  EXPECT_EQ(optionsOf({"bwrap", "--uid", "--clearenv", "--", "--clearenv"}), (std::vector<std::string_view>{"--uid"}));
}

}  // namespace
}  // namespace engine
