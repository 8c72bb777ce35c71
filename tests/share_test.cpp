// Stores that several users share, with the real bwrap and tar: a group's
// store that every member loads into and removes from.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "harness.h"
#include "images.h"
#include "registry.h"
#include "sys/fd.h"
#include "sys/fs.h"
#include "sys/text.h"

using harness::Invocation;
using harness::Outcome;
using harness::Q;
using harness::Sh;
using harness::ShOut;
using harness::TempDir;

namespace {

constexpr const char* group = "kestrune-share";
constexpr const char* firstMember = "kestrune-test";
constexpr const char* secondMember = "kestrune-test2";

bool isMember(const char* user) {
  const struct group* g = getgrnam(group);
  for (char** m = g ? g->gr_mem : nullptr; m && *m; ++m)
    if (std::string(*m) == user) return true;
  return false;
}

// `store` made a directory of the group, set-group-ID, that its members may write.
::testing::AssertionResult groupStore(const std::string& store) {
  ::testing::AssertionResult made = harness::MakeDir(store);
  if (made) made = harness::Chgrp(store, group);
  if (made) made = harness::Chmod(store, 02775);
  return made;
}

// The group and its two members, made when missing. The same test may run
// in two passes at once: the other's groupadd or usermod holds the lock on
// the group database for a moment, or has done the work.
bool makeMembers() {
  for (int i = 0; i < 50; ++i) {
    if (!getgrnam(group)) harness::Run("groupadd", {group});
    bool all = getgrnam(group) != nullptr;
    for (const char* user : {firstMember, secondMember})
      all = harness::EnsureUser(user) &&
            (isMember(user) || harness::Run("usermod", {"-aG", group, user}).status == 0) && all;
    if (all && isMember(firstMember) && isMember(secondMember)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string groupOf(const std::string& path) { return ShOut("stat -c %G " + Q(path)); }

// Whether the bwrap first on `path` (a value of PATH) walks the destinations
// of its mounts inside the new root, as bubblewrap 0.12.0 and later do.
bool confinesLinks(const std::string& path) {
  const std::string v = ShOut("PATH=" + Q(path) + " bwrap --version");
  int major = 0, minor = 0;
  return std::sscanf(v.c_str(), "bubblewrap %d.%d", &major, &minor) == 2 && (major > 0 || minor >= 12);
}

// The line that refuses a run on another member's image under a bwrap that
// follows links on the host while it sets the sandbox up.
std::string changeableRefusal(const std::string& owner, const std::string& rootfs, const std::string& version) {
  return "kestrune: refusing to run: uid " + std::to_string(::getpwnam(owner.c_str())->pw_uid) +
         " may change the image's directory " + rootfs + " while bubblewrap " + version +
         " sets the sandbox up, and that release follows a link put there onto the host (0.12.0 and later do not)\n";
}

// A directory the test users can reach, with a copy of kestrune and a
// busybox archive in it.
class Shared : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a second user and a group are made only by root";
    SKIP_WITHOUT_BWRAP();
    if (harness::ExecAs("root", "022", Invocation{{"version"}, {}, "", ""}).status != 0)
      GTEST_SKIP() << "no runuser here";
    ASSERT_TRUE(makeMembers());
    ASSERT_EQ(::chmod(t_.path().c_str(), 0755), 0);
    ASSERT_TRUE(harness::MakeBusyboxArchive(t_ / "tree", t_ / "base.tar")) << "busybox is missing";
    ASSERT_EQ(::chmod((t_ / "base.tar").c_str(), 0644), 0);
    ASSERT_TRUE(harness::CopyBinary(bin()));
  }

  std::string bin() const { return t_ / "kestrune"; }

  // kestrune ARGS as `user` with the file-creation mask `umask`, on `store`;
  // with `path` as PATH when given.
  Outcome as(const char* user, const char* umask, const std::string& store, std::vector<std::string> args,
             std::optional<std::string> path = std::nullopt) const {
    Invocation i;
    i.args = std::move(args);
    i.env = harness::StoreEnv(store, t_.path());
    i.env.path = std::move(path);
    return harness::ExecAs(user, umask, i, bin());
  }

  TempDir t_;
};

// With the usual umask the store's own directories and files keep the modes
// they always had.
TEST_F(Shared, UsualUmaskGivesTheUsualModes) {
  ASSERT_TRUE(harness::MakeDir(t_ / "home"));
  ASSERT_TRUE(harness::Chown(t_ / "home", firstMember));
  const std::string store = t_ / "home/store";
  Outcome o = as(firstMember, "022", store, {"load", "-i", t_ / "base.tar", "--name", "base"});
  ASSERT_EQ(o.status, 0) << o.err;
  for (const std::string& dir : {store, store + "/images", store + "/images/base", store + "/images/base/rootfs"})
    EXPECT_EQ(modeOf(dir), 0755u) << dir;
  EXPECT_EQ(modeOf(store + "/images/base/image.json"), 0644u);
}

// A set-group-ID directory of the group, used with umask 002: what one member
// loads, the other lists, runs and removes; each member's images are the
// group's.
TEST_F(Shared, GroupStoreUsedByTwoMembers) {
  const std::string store = t_ / "group";
  ASSERT_TRUE(groupStore(store));

  Outcome o = as(firstMember, "002", store, {"load", "-i", t_ / "base.tar", "--name", "first"});
  ASSERT_EQ(o.status, 0) << o.err;
  for (const std::string& dir : {store + "/images", store + "/images/first"}) {
    EXPECT_EQ(modeOf(dir), 02775u) << dir;
    EXPECT_EQ(groupOf(dir), std::string(group) + "\n") << dir;
  }
  EXPECT_EQ(modeOf(store + "/images/first/image.json"), 0664u);

  o = as(secondMember, "002", store, {"load", "-i", t_ / "base.tar", "--name", "second"});
  ASSERT_EQ(o.status, 0) << o.err;
  o = as(secondMember, "002", store, {"images"});
  EXPECT_EQ(o.out, "first\nsecond\n") << o.err;
  // Each runs the other's image, once its owner's first run has made the
  // mount points in it; a bwrap that follows links on the host while it
  // sets the sandbox up runs each member's own alone.
  const bool confined = confinesLinks(harness::PathWith(""));
  for (auto [owner, other, image] :
       {std::tuple{firstMember, secondMember, "first"}, std::tuple{secondMember, firstMember, "second"}}) {
    o = as(owner, "002", store, {"run", "--rm", image, "true"});
    ASSERT_EQ(o.status, 0) << o.err;
    o = as(other, "002", store, {"run", "--rm", image, "cat", "/bin/busybox"});
    if (confined) {
      EXPECT_EQ(o.status, 0) << other << " " << o.err;
    } else {
      EXPECT_EQ(o.status, 125) << other << " " << o.out;
      EXPECT_NE(o.err.find("may change the image's directory " + store + "/images/" + image + "/rootfs"),
                std::string::npos)
          << o.err;
    }
  }

  // Removing another member's image takes it out of the store at once, and
  // then each removes its own.
  o = as(secondMember, "002", store, {"rmi", "second"});
  EXPECT_EQ(o.out, "Removed image: second\n") << o.err;
  o = as(firstMember, "002", store, {"load", "-i", t_ / "base.tar", "--name", "second"});
  ASSERT_EQ(o.status, 0) << o.err;
  o = as(secondMember, "002", store, {"rmi", "first"});
  EXPECT_EQ(o.out, "Removed image: first\n") << o.err;
  o = as(firstMember, "002", store, {"rmi", "second"});
  EXPECT_EQ(o.out, "Removed image: second\n") << o.err;
  o = as(secondMember, "002", store, {"images"});
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(harness::Entries(store + "/images"), std::vector<std::string>{});
}

// Links that one member of a group store plants where an image's tree or
// files belong, against root and another member who use the image after
// them: each use is refused with one line that names the link, before
// anything is made or read. The test user plants for root, the second
// member for the test user. A link of the user's own, or of root's, still
// works as any image does.
TEST_F(Shared, PlantedLinksAreRefused) {
  struct Case {
    std::string entry;  // below the store, made a link
    std::vector<std::vector<std::string>> uses;
    // The link is the user's own, as one the planter moved there keeps its
    // owner, and leads on through a link of the planter's beside it: "hop".
    bool throughHop = false;
  };
  const std::vector<std::string> run = {"run", "--rm", "tool", "cat", "/etc/marker"};
  const std::vector<std::string> inspect = {"inspect", "tool"};
  const std::vector<std::string> save = {"save", "tool", "-o", "OUT"};
  // Without a COMMAND, as the image's configuration would name one.
  const std::vector<std::string> configured = {"run", "--rm", "tool"};
  const std::vector<Case> cases = {
      {"images/tool/rootfs", {run, configured, inspect, save}},
      {"images/tool", {run, configured, inspect, save}},
      {"images",
       {run, configured, inspect, save, {"images"}, {"rmi", "tool"}, {"load", "-i", t_ / "base.tar", "--name", "new"}}},
      {"images/tool/image.json", {inspect}},
      {"images/tool/config.json", {run, configured, inspect, save}},
      {"images/tool/manifest-digest", {inspect}},
      {"images/tool/rootfs", {run, configured, inspect, save}, true},
  };
  for (auto [user, planter] : {std::pair{"root", firstMember}, std::pair{firstMember, secondMember}}) {
    const std::string uid = std::to_string(::getpwnam(planter)->pw_uid);
    // What only the user may read and write: a secret, a tree a link may
    // lead a run to, and the directory a save writes into.
    const std::string own = t_ / (std::string("own-") + user);
    ASSERT_EQ(
        Sh("mkdir -m 0700 " + Q(own) + " && echo the-secret > " + Q(own + "/secret") + " && cp -a " + Q(t_ / "tree") +
           " " + Q(own + "/tree") + " && echo from-the-users-tree > " + Q(own + "/tree/etc/marker") + " && mkdir -p " +
           Q(own + "/image") + " && cp -a " + Q(own + "/tree") + " " + Q(own + "/image/rootfs") + " && mkdir -p " +
           Q(own + "/images/tool") + " && cp -a " + Q(own + "/tree") + " " + Q(own + "/images/tool/rootfs") +
           " && mkdir " + Q(own + "/out") + " && chown -R " + user + " " + Q(own)),
        0);
    // What is there and when each was changed, to be found the same at the end.
    const std::string listing = "find " + Q(own) + " -printf '%p %y %m %s %T@ %C@\\n' | sort";
    const std::string before = t_ / (std::string("listing-") + user);
    ASSERT_EQ(Sh(listing + " > " + Q(before)), 0);
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(std::string(user) + ", planted by " + planter + ": " + c.entry + (c.throughHop ? " to hop" : ""));
      const std::string store = t_ / ("group-" + std::string(user) + "-" + std::to_string(i));
      ASSERT_EQ(Sh("mkdir " + Q(store) + " && chgrp " + group + " " + Q(store) + " && chmod 2775 " + Q(store)), 0);
      Outcome o = as(planter, "002", store, {"load", "-i", t_ / "base.tar", "--name", "tool"});
      ASSERT_EQ(o.status, 0) << o.err;
      const std::string hop = store + "/images/tool/hop";
      const std::string link = c.throughHop ? hop : store + "/" + c.entry;
      const std::string target = c.entry == "images"               ? own + "/images"
                                 : c.entry == "images/tool"        ? own + "/image"
                                 : c.entry == "images/tool/rootfs" ? own + "/tree"
                                                                   : own + "/secret";
      // A member may replace what the group may write: its own image's entries.
      ASSERT_EQ(Sh("mv " + Q(link) + " " + Q(link + ".old") + " 2>/dev/null; ln -s " + Q(target) + " " + Q(link) +
                   " && chown -h " + planter + " " + Q(link)),
                0);
      if (c.throughHop) {
        const std::string entry = store + "/" + c.entry;
        ASSERT_EQ(Sh("mv " + Q(entry) + " " + Q(entry + ".old") + " && ln -s hop " + Q(entry) + " && chown -h " + user +
                     " " + Q(entry)),
                  0);
      }
      const std::string message = !c.entry.ends_with(".json") && !c.entry.ends_with("-digest")
                                      ? "kestrune: refusing " + link + ": a symbolic link owned by uid " + uid +
                                            " (only links of your own or root's are followed in a store)\n"
                                      : "kestrune: " + link + " is a symbolic link, not a regular file\n";
      for (std::vector<std::string> use : c.uses) {
        SCOPED_TRACE(use[0]);
        for (std::string& arg : use)
          if (arg == "OUT") arg = own + "/out/tool.tar";
        o = as(user, "002", store, use);
        EXPECT_EQ(o.status, 125) << o.out;
        EXPECT_EQ(o.err, message);
        EXPECT_EQ(o.out.find("the-secret"), std::string::npos) << o.out;
      }
      EXPECT_EQ(ShOut(listing + " | diff " + Q(before) + " - | head -5"), "") << "nothing outside the store changes";
    }

    // What the user's load and rmi do with planted links: one at a staging
    // directory's name is cleared away, never followed; rmi takes one at an
    // image's name out of the store without going where it leads.
    {
      const std::string store = t_ / ("group-" + std::string(user) + "-cleared");
      ASSERT_EQ(Sh("mkdir " + Q(store) + " && chgrp " + group + " " + Q(store) + " && chmod 2775 " + Q(store)), 0);
      Outcome o = as(planter, "002", store, {"load", "-i", t_ / "base.tar", "--name", "tool"});
      ASSERT_EQ(o.status, 0) << o.err;
      ASSERT_EQ(
          Sh("cd " + Q(store + "/images") + " && ln -s " + Q(own + "/tree") + " new.tmp && rm -rf tool && ln -s " +
             Q(own + "/image") + " tool && chown -h " + planter + " new.tmp tool"),
          0);
      o = as(user, "002", store, {"load", "-i", t_ / "base.tar", "--name", "new"});
      EXPECT_EQ(o.out, "Loaded image: new\n") << o.err;
      o = as(user, "002", store, {"rmi", "tool"});
      EXPECT_EQ(o.out, "Removed image: tool\n") << o.err;
      o = as(user, "002", store, {"images"});
      EXPECT_EQ(o.out, "new\n") << o.err;
      EXPECT_EQ(ShOut(listing + " | diff " + Q(before) + " - | head -5"), "") << "nothing outside the store changes";
    }

    // A link of the user's own, and one of root's for the test user, leads
    // to a tree that runs, inspects and saves as any image.
    const std::string store = t_ / ("group-" + std::string(user) + "-trusted");
    ASSERT_EQ(Sh("mkdir " + Q(store) + " && chgrp " + group + " " + Q(store) + " && chmod 2775 " + Q(store)), 0);
    Outcome o = as(user, "002", store, {"load", "-i", t_ / "base.tar", "--name", "mine"});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string kept = t_ / ("kept-" + std::string(user));
    ASSERT_EQ(Sh("mkdir " + Q(kept) + " && mv " + Q(store + "/images/mine/rootfs") + " " + Q(kept + "/tree") +
                 " && echo from-a-kept-tree > " + Q(kept + "/tree/etc/marker") + " && chown -R " + user + " " +
                 Q(kept) + " && ln -s " + Q(kept + "/tree") + " " + Q(store + "/images/mine/rootfs") + " && chown -h " +
                 user + " " + Q(store + "/images/mine/rootfs")),
              0);
    std::vector<std::string> images = {"mine"};
    if (std::string(user) != "root") {
      // The keeper's tree elsewhere, linked by root.
      ASSERT_EQ(
          Sh("mkdir -p " + Q(kept + "/rooted") + " && cp -a " + Q(t_ / "tree") + " " + Q(kept + "/rooted/rootfs") +
             " && echo from-a-kept-tree > " + Q(kept + "/rooted/rootfs/etc/marker") + " && mkdir -p " +
             Q(store + "/images") + " && ln -s " + Q(kept + "/rooted") + " " + Q(store + "/images/rooted")),
          0);
      images.push_back("rooted");
    }
    for (const std::string& image : images) {
      SCOPED_TRACE(std::string(user) + "'s trusted " + image);
      o = as(user, "002", store, {"run", "--rm", image, "cat", "/etc/marker"});
      EXPECT_EQ(o.out, "from-a-kept-tree\n") << o.err;
      o = as(user, "002", store, {"inspect", image});
      EXPECT_EQ(o.status, 0) << o.err;
      o = as(user, "002", store, {"save", image, "-o", own + "/out/" + image + ".tar"});
      EXPECT_EQ(o.out, "Saved image: " + image + "\n") << o.err;
    }
  }
}

// An import's staging directory, or images/ itself, renamed away by another
// member of a group's store and a link put in its place, after the staging
// directory was made and before tar or skopeo starts on it: a stand-in first
// on PATH has that member make the swap, then hands over to the real
// program. tar, skopeo, the layer assembly and the store's own renames go on
// in the directories they opened, never where the names lead: nothing lands
// where the link leads, a swapped staging directory fails the load with one
// line and keeps nothing of the half-built image, and an image built below a
// swapped images/ is published in the very directory it was built in. The
// test user swaps for root, the second member for the test user.
TEST_F(Shared, StagingDirectorySwappedForALinkLeadsNothingAstray) {
  const std::string skopeo = harness::Found("skopeo");
  const std::string mv = harness::Found("mv"), ln = harness::Found("ln");
  const std::string standIns = t_ / "bin", sync = t_ / "sync";
  images::WriteOciLayout(t_ / "layout", images::LayeredImage());
  ASSERT_TRUE(harness::ChmodTree(t_ / "layout", 0, 0555));
  ASSERT_TRUE(harness::PackTar(t_ / "layout", t_ / "layout.tar"));
  ASSERT_TRUE(harness::Chmod(t_ / "layout.tar", 0644));
  ASSERT_TRUE(harness::MakeDir(standIns, 0755));
  ASSERT_TRUE(harness::MakeDir(sync, 0777));
  // The stand-in asks for the swap and waits for it, never for ever.
  const std::string swapFirst = "touch " + Q(sync + "/asked") + "\ni=0\nwhile [ ! -e " + Q(sync + "/swapped") +
                                " ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n";
  harness::WriteFile(standIns + "/tar", "#!/bin/sh\n" + swapFirst + "exec " + Q(harness::Found("tar")) + " \"$@\"\n",
                     0755);
  // The real skopeo copies a local layout instead of the registry's image.
  harness::WriteFile(standIns + "/skopeo",
                     "#!/bin/sh\n" + swapFirst + "for a; do shift; case $a in docker://*) a=oci:" + Q(t_ / "layout") +
                         ":latest ;; esac; set -- \"$@\" \"$a\"; done\nexec " + Q(skopeo) +
                         " --insecure-policy \"$@\"\n",
                     0755);
  struct Input {
    const char* what;
    std::string input;
  };
  std::vector<Input> inputs = {{"a root filesystem archive", t_ / "base.tar"},
                               {"an OCI archive", "oci-archive:" + (t_ / "layout.tar")}};
  if (!skopeo.empty()) inputs.push_back({"an image copied by skopeo", "docker://127.0.0.1:1/swapped/new:v1"});
  struct Swap {
    const char* what;
    std::string from, aside;  // below the store
  };
  const Swap swaps[] = {{"the staging directory", "images/new.tmp", "images/stolen"}, {"images/", "images", "aside"}};
  for (auto [user, planter] : {std::pair{"root", firstMember}, std::pair{firstMember, secondMember}}) {
    // The user's own directory, where the planted link leads each writer of
    // the staging directory that would follow it, through the planter's
    // lure: what a staging directory or an images/ would hold.
    const std::string own = t_ / (std::string("own-") + user), lure = t_ / (std::string("lure-") + user);
    ASSERT_TRUE(harness::MakeDir(own, 0700));
    ASSERT_TRUE(harness::MakeDir(own + "/target", 0700));
    ASSERT_TRUE(harness::ChownTree(own, user));
    for (const std::string& dir : {lure, lure + "/new.tmp"}) {
      ASSERT_TRUE(harness::MakeDir(dir, 0777));
      for (const char* entry : {"rootfs", "layout"}) ASSERT_TRUE(harness::Symlink(own + "/target", dir + "/" + entry));
    }
    ASSERT_TRUE(harness::ChownTree(lure, planter));
    // Both trees with their status change times: nothing made, changed or
    // removed there, not even a mode or an owner.
    auto listing = [&] {
      const harness::Columns columns = {.changed = true};
      return harness::Tree(own, columns) + harness::Tree(lure, columns);
    };
    const std::string before = listing();
    int n = 0;
    for (const Swap& w : swaps) {
      for (const Input& in : inputs) {
        SCOPED_TRACE(std::string(user) + ", " + w.what + " swapped by " + planter + ": " + in.what);
        const std::string store = t_ / ("swap-" + std::string(user) + "-" + std::to_string(++n));
        ASSERT_TRUE(groupStore(store));
        for (const char* mark : {"/asked", "/swapped"}) ASSERT_TRUE(harness::RemoveTree(sync + mark));
        // Once the stand-in asks, the planter renames the name away and puts a
        // link of theirs in its place; then the stand-in goes on.
        Outcome swapped;
        std::jthread member([&] {
          for (int i = 0; i < 3000 && !harness::Exists(sync + "/asked"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          const std::string from = store + "/" + w.from;
          swapped = harness::ExecAs(planter, "002", Invocation{{from, store + "/" + w.aside}, {}, "", ""}, mv);
          if (swapped.status == 0)
            swapped = harness::ExecAs(planter, "002", Invocation{{"-s", lure, from}, {}, "", ""}, ln);
          harness::WriteFile(sync + "/swapped", "");
        });
        Outcome o = as(user, "002", store, {"load", "-i", in.input, "--name", "new"}, harness::PathWith(standIns));
        member.join();
        EXPECT_EQ(swapped.status, 0) << swapped.err;
        if (w.from == "images") {
          EXPECT_EQ(o.out, "Loaded image: new\n") << o.err;
          EXPECT_EQ(harness::Entries(store + "/aside"), (std::vector<std::string>{"new"}));
        } else {
          EXPECT_EQ(o.err, "kestrune: the staging directory " + store +
                               "/images/new.tmp was replaced while the image was built\n");
          EXPECT_EQ(o.status, 125);
          EXPECT_EQ(harness::Entries(store + "/images/stolen"), std::vector<std::string>{});
        }
        EXPECT_EQ(listing(), before) << "nothing lands where the link leads";
      }
    }
  }
}

// In a group's store each member's loads share files among themselves
// alone: a file stays its owner's to change, so another member's image never
// holds it (and with fs.protected_hardlinks=1, the kernel would not let them
// link it anyway). Nothing pooled is the group's or anyone's to write but
// its owner's.
TEST_F(Shared, GroupStoreMembersShareOnlyTheirOwnFiles) {
  SCOPED_TRACE("fs.protected_hardlinks=" + harness::ReadFile("/proc/sys/fs/protected_hardlinks"));
  const std::string store = t_ / "group";
  ASSERT_TRUE(groupStore(store));
  images::Image image;
  image.layers = {images::OciLayer(
      {images::Dir("etc"), images::File("etc/a", "a\n", 0644), images::File("etc/open", "group may write\n", 0664)})};
  images::WriteOciLayout(t_ / "layout", image);
  ASSERT_TRUE(harness::ChmodTree(t_ / "layout", 0, 0555));
  const std::string oci = "oci:" + (t_ / "layout");
  for (auto [user, names] :
       {std::pair{firstMember, std::pair{"a1", "p1"}}, std::pair{secondMember, std::pair{"b1", "q1"}},
        std::pair{secondMember, std::pair{"b2", "q2"}}}) {
    Outcome o = as(user, "002", store, {"load", "-i", oci, "--name", names.first});
    ASSERT_EQ(o.status, 0) << user << ": " << o.err;
    o = as(user, "002", store, {"load", "-i", t_ / "base.tar", "--name", names.second});
    ASSERT_EQ(o.status, 0) << user << ": " << o.err;
  }
  auto inode = [&](const std::string& image, const std::string& path) {
    struct stat st;
    return ::lstat((store + "/images/" + image + "/rootfs/" + path).c_str(), &st) == 0 ? st.st_ino : 0;
  };
  EXPECT_EQ(inode("b1", "etc/a"), inode("b2", "etc/a"));
  EXPECT_NE(inode("a1", "etc/a"), inode("b1", "etc/a"));
  EXPECT_EQ(inode("q1", "bin/busybox"), inode("q2", "bin/busybox"));
  EXPECT_NE(inode("p1", "bin/busybox"), inode("q1", "bin/busybox"));
  // A file the group may write is a copy in every image, with its mode.
  EXPECT_NE(inode("b1", "etc/open"), inode("b2", "etc/open"));
  EXPECT_EQ(modeOf(store + "/images/b1/rootfs/etc/open"), 0664u);
  EXPECT_EQ(harness::Owner(store + "/images/b2/rootfs/etc/a"), secondMember);
  // Below the areas, what the group or others may write: only the markers and locks.
  EXPECT_EQ(harness::Find(store + "/pool",
                          [](const harness::Node& n) {
                            const std::string name = n.name();
                            return n.path.find('/') != std::string::npos && (n.st.st_mode & 022) &&
                                   !name.starts_with("due~") && !name.starts_with("loading~") && name != "lock";
                          }),
            std::vector<std::string>{});
  for (const char* user : {firstMember, secondMember}) {
    const std::string area = store + "/pool/" + std::to_string(::getpwnam(user)->pw_uid);
    EXPECT_EQ(harness::Owner(area), user);
    EXPECT_EQ(modeOf(area) & 022, 0u) << area;
  }
  for (auto [user, name] :
       {std::pair{firstMember, "a1"}, std::pair{firstMember, "p1"}, std::pair{secondMember, "b1"},
        std::pair{secondMember, "b2"}, std::pair{secondMember, "q1"}, std::pair{secondMember, "q2"}})
    EXPECT_EQ(as(user, "002", store, {"rmi", name}).status, 0) << name;
  EXPECT_EQ(harness::Find(
                store + "/pool",
                [](const harness::Node& n) { return n.file() && ("/" + n.path).find("/files/") != std::string::npos; }),
            std::vector<std::string>{});
}

// bubblewrap before 0.12.0 walks the destinations of its mounts on the host
// while it sets the sandbox up: a link that the image's owner puts in place
// of one of its directories meanwhile (a race they win within a few runs)
// has it make a directory or file anywhere the caller may write. With such
// a bwrap (a stand-in that says 0.11.0 and runs the real one), an image that
// another member may change is refused, for root and for the other member,
// before anything is made in it; the caller's own image still runs.
TEST_F(Shared, AnImageOthersMayChangeNeedsABwrapThatStaysInTheSandbox) {
  const std::string store = t_ / "group";
  ASSERT_EQ(Sh("mkdir " + Q(store) + " && chgrp " + group + " " + Q(store) + " && chmod 2775 " + Q(store)), 0);
  Outcome o = as(secondMember, "002", store, {"load", "-i", t_ / "base.tar", "--name", "theirs"});
  ASSERT_EQ(o.status, 0) << o.err;
  o = as(firstMember, "002", store, {"load", "-i", t_ / "base.tar", "--name", "mine"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string bin = t_ / "oldbwrap";
  ASSERT_EQ(Sh("mkdir " + Q(bin) + " && chmod 755 " + Q(bin)), 0);
  harness::WriteFile(bin + "/bwrap",
                     "#!/bin/sh\ncase $1 in --version) echo 'bubblewrap 0.11.0' ;; *) exec " +
                         ShOut("command -v bwrap | tr -d '\\n'") + " \"$@\" ;; esac\n",
                     0755);
  auto withOldBwrap = [&](const char* user, std::vector<std::string> args) {
    Invocation i;
    i.args = std::move(args);
    i.env = harness::StoreEnv(store, t_.path());
    i.env.vars["PATH"] = harness::PathWith(bin);
    return harness::ExecAs(user, "002", i, this->bin());
  };
  const std::string theirs = store + "/images/theirs/rootfs";
  const std::string before = ShOut("ls -A " + Q(theirs));
  for (const char* user : {"root", firstMember}) {
    SCOPED_TRACE(user);
    o = withOldBwrap(user, {"run", "--rm", "theirs", "true"});
    EXPECT_EQ(o.status, 125) << o.out;
    EXPECT_EQ(o.err, changeableRefusal(secondMember, theirs, "0.11.0"));
  }
  EXPECT_EQ(ShOut("ls -A " + Q(theirs)), before) << "nothing is made in the image";
  o = withOldBwrap(firstMember, {"run", "--rm", "mine", "echo", "ran"});
  EXPECT_EQ(o.out, "ran\n") << o.err;
  if (confinesLinks(harness::PathWith(""))) {
    o = as(firstMember, "002", store, {"run", "--rm", "theirs", "echo", "ran"});
    EXPECT_EQ(o.out, "ran\n") << o.err;
  }
}

// Whether a process waits for an flock on the file `path` (/proc/locks
// lists each waiter with "->").
bool flockAwaited(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  const std::string locks = sys::ReadFile("/proc/locks", 1 << 20).value_or("");
  for (std::string_view line : sys::Split(locks, '\n'))
    if (line.find("->") != std::string_view::npos && line.find(inode) != std::string_view::npos) return true;
  return false;
}

// The store's root is the group's to write, so a member may swap images/
// itself for a link of theirs at any moment, after a command has judged it.
// Root's replacing load and its rmi go on in the images/ they opened, never
// where such a link leads: the load that finds the link in place once it
// has the import lock builds and publishes the image in the directory it
// opened, and the removals that race with a member swapping images/ back and
// forth delete nothing outside the store. Nothing is made, changed or
// removed in root's own directory meanwhile, not even for a moment.
TEST_F(Shared, SwappedImagesDirectoryIsNeverFollowed) {
  const std::string store = t_ / "group";
  ASSERT_TRUE(groupStore(store));
  Outcome o = as(firstMember, "002", store, {"load", "-i", t_ / "base.tar", "--name", "tool"});
  ASSERT_EQ(o.status, 0) << o.err;
  // Root's own, named as the images the store holds or will.
  const std::string own = t_ / "own";
  ASSERT_TRUE(harness::MakeDir(own, 0700));
  for (const char* image : {"tool", "vict"}) {
    ASSERT_TRUE(harness::MakeDir(own + "/" + image));
    harness::WriteFile(own + "/" + image + "/data", "the-secret\n");
  }
  // What is there, and when each was changed (the directory itself too):
  // nothing is made, removed, replaced or left behind.
  const std::string before = harness::Tree(own);
  const std::string images = store + "/images", swapped = store + "/swapped";
  ASSERT_TRUE(harness::Symlink(own, swapped));
  ASSERT_TRUE(harness::Chown(swapped, firstMember));
  auto swap = [&] {
    return ::syscall(SYS_renameat2, AT_FDCWD, images.c_str(), AT_FDCWD, swapped.c_str(), RENAME_EXCHANGE) == 0;
  };
  auto isLink = [&] {
    struct stat st;
    return ::lstat(images.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  };
  const std::string refusal = "kestrune: refusing " + images + ": a symbolic link owned by uid " +
                              std::to_string(::getpwnam(firstMember)->pw_uid) +
                              " (only links of your own or root's are followed in a store)\n";

  {
    const std::string lockPath = images + "/.vict.lock";
    sys::Fd lock(::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666));
    ASSERT_TRUE(lock);
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    Outcome replaced;
    std::jthread load([&] {
      replaced = as("root", "022", store, {"load", "--replace", "-i", t_ / "base.tar", "--name", "vict"});
    });
    for (int i = 0; i < 600 && !flockAwaited(lockPath); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(flockAwaited(lockPath)) << "the load never waited for the import lock";
    ASSERT_TRUE(swap());
    lock.reset();
    load.join();
    EXPECT_EQ(replaced.out, "Loaded image: vict\n") << replaced.err;
    EXPECT_EQ(harness::Tree(own), before) << "the load wrote where the link leads";
    ASSERT_TRUE(swap());
    EXPECT_TRUE(harness::Exists(images + "/vict/rootfs/bin/busybox")) << "published in the images/ it opened";
  }

  int removed = 0;
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::access((images + "/tool").c_str(), F_OK) != 0) {
      o = as(firstMember, "002", store, {"load", "-i", t_ / "base.tar", "--name", "tool"});
      ASSERT_EQ(o.status, 0) << o.err;
    }
    std::jthread swapper([&](std::stop_token stop) {
      while (!stop.stop_requested()) (void)swap();
    });
    o = as("root", "022", store, {"rmi", "tool"});
    swapper.request_stop();
    swapper.join();
    if (isLink()) {
      ASSERT_TRUE(swap());
    }
    if (o.status == 0)
      ++removed;
    else
      EXPECT_EQ(o.err, refusal);
  }
  EXPECT_GT(removed, 0) << "no removal got through between the swaps";
  EXPECT_EQ(harness::Tree(own), before) << "nothing outside the store changes";
}

// save -o through a link follows it as the kernel follows it for any
// writer: where the kernel refuses to follow another user's link in a
// directory anyone may write (fs.protected_symlinks), as /tmp is, root's
// save is refused too, and the file the link leads to stays as it was.
TEST_F(Shared, SaveFollowsNoLinkTheKernelRefuses) {
  auto protectedLinks = sys::ReadFile("/proc/sys/fs/protected_symlinks", 16);
  if (!protectedLinks || sys::TrimSpace(*protectedLinks) != "1")
    GTEST_SKIP() << "fs.protected_symlinks is off on this host: the kernel follows every link";
  const std::string store = t_ / "roots";
  Outcome o = as("root", "022", store, {"load", "-i", t_ / "base.tar", "--name", "tool"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string sticky = t_ / "sticky", victim = t_ / "victim";
  ASSERT_EQ(Sh("mkdir -m 1777 " + Q(sticky) + " && echo precious > " + Q(victim) + " && ln -s " + Q(victim) + " " +
               Q(sticky + "/out.tar") + " && chown -h " + firstMember + " " + Q(sticky + "/out.tar")),
            0);
  o = as("root", "022", store, {"save", "tool", "-o", sticky + "/out.tar"});
  EXPECT_EQ(o.status, 125) << o.out;
  EXPECT_EQ(o.err, "kestrune: open " + sticky + "/out.tar: permission denied\n");
  EXPECT_EQ(ShOut("cat " + Q(victim)), "precious\n");
}

}  // namespace

namespace {

// The stores of KESTRUNE_STORES, which others keep and the user only reads:
// searched after the user's own for run and images, each name once; load
// and rmi change the user's own store alone.
class FurtherStores : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_BWRAP();
    ASSERT_EQ(::chmod(t_.path().c_str(), 0755), 0);
    for (auto [store, name] : {std::pair{"own", "mine"}, std::pair{"other", "mine"}, std::pair{"other", "theirs"},
                               std::pair{"third", "theirs"}, std::pair{"third", "extra"}}) {
      const std::string rootfs = t_ / store + "/images/" + name + "/rootfs";
      ASSERT_TRUE(harness::MakeImage(t_ / store, name)) << "busybox is missing";
      // The mount points every sandbox needs, as a store's keeper makes them.
      for (const char* dir : {"proc", "dev", "tmp", "root"}) ASSERT_TRUE(harness::MakeDir(rootfs + "/" + dir));
      harness::WriteFile(rootfs + "/etc/from", std::string(store) + "\n");
    }
    ASSERT_TRUE(harness::CopyBinary(t_ / "kestrune"));
    ASSERT_EQ(harness::Run("tar", {"-C", t_ / "own/images/mine/rootfs", "-cf", t_ / "base.tar", "."}).status, 0);
    for (const char* store : {"other", "third"}) ASSERT_TRUE(harness::ChmodTree(t_ / store, 0222, 0));
    // Root writes everywhere: the user is then the unprivileged test user.
    if (::geteuid() == 0) {
      ASSERT_TRUE(harness::EnsureUser("kestrune-test"));
      ASSERT_TRUE(harness::ChownTree(t_ / "own", "kestrune-test"));
    }
  }

  Outcome kestrune(std::vector<std::string> args) const {
    Invocation i;
    i.args = std::move(args);
    i.env.vars = {{"HOME", t_.path()},
                  {"KESTRUNE_HOME", t_ / "own"},
                  {"KESTRUNE_STORES", t_ / "other" + "::" + t_ / "third/" + ":" + t_ / "own:"}};
    if (::geteuid() == 0) return harness::ExecAs("kestrune-test", "022", i, t_ / "kestrune");
    return harness::Exec(i);
  }
  std::string from(const std::string& image) const {
    Outcome o = kestrune({"run", "--rm", image, "cat", "/etc/from"});
    return o.out + o.err;
  }
  std::string snapshot() const { return harness::Tree(t_ / "other") + harness::Tree(t_ / "third"); }

  TempDir t_;
};

TEST_F(FurtherStores, SearchedAfterTheUsersOwn) {
  const std::string before = snapshot();
  Outcome o = kestrune({"images"});
  EXPECT_EQ(o.out, "extra\nmine\ntheirs\n") << o.err;
  EXPECT_EQ(from("mine"), "own\n");
  EXPECT_EQ(from("theirs"), "other\n");
  EXPECT_EQ(from("extra"), "third\n");
  o = kestrune({"run", "--rm", "nosuch", "true"});
  EXPECT_EQ(o.err, "kestrune: no such image: nosuch (load it with: kestrune load -i ARCHIVE --name nosuch)\n");

  // A name only in a further store is that store's to remove.
  o = kestrune({"rmi", "theirs"});
  EXPECT_EQ(o.status, 125);
  EXPECT_EQ(o.err.rfind("kestrune: image \"theirs\" is in the store " + t_ / "other" +
                            " (KESTRUNE_STORES), which you may not change: rename ",
                        0),
            0u)
      << o.err;
  EXPECT_NE(o.err.find(": permission denied\n"), std::string::npos) << o.err;

  // Loading goes into the user's own store, whose image then comes first.
  o = kestrune({"load", "-i", t_ / "base.tar", "--name", "extra"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(from("extra"), "own\n");
  o = kestrune({"rmi", "extra"});
  EXPECT_EQ(o.out, "Removed image: extra\n") << o.err;
  EXPECT_EQ(from("extra"), "third\n");
  EXPECT_EQ(kestrune({"images"}).out, "extra\nmine\ntheirs\n");
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
