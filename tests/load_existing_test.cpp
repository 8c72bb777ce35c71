// kestrune load when the name is taken, against the real tar and bwrap:
// --if-missing keeps the image (also one an import in progress publishes),
// --replace publishes the new version while sandboxes on the old one run on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "harness.h"
#include "sys/fs.h"

namespace {

using harness::Exists;
using harness::Fifo;
using harness::Invocation;
using harness::Outcome;
using harness::Q;
using harness::ReadFile;
using harness::TempDir;

// Two versions of one busybox image, told apart by /etc/marker.
class Versions {
 public:
  static Versions& get() {
    static Versions v;
    return v;
  }
  bool ok = false;
  std::string archive(const std::string& version) const { return dir_ / (version + ".tar"); }

 private:
  Versions() {
    const std::string root = dir_ / "rootfs";
    if (!harness::MakeBusyboxRootfs(root)) return;
    for (const std::string v : {"old", "new"}) {
      harness::WriteFile(root + "/etc/marker", v + "\n");
      if (!harness::PackTar(root, archive(v))) return;
    }
    ok = true;
  }
  TempDir dir_;
};

class LoadExisting : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Versions::get().ok) GTEST_SKIP() << "busybox is missing";
  }

  std::string home() const { return t_ / "store"; }
  std::string images() const { return home() + "/images"; }
  std::string marker(const std::string& name) const { return ReadFile(images() + "/" + name + "/rootfs/etc/marker"); }

  Invocation inv(std::vector<std::string> args, std::string path = "") const {
    Invocation i;
    i.args = std::move(args);
    i.env.vars["KESTRUNE_HOME"] = home();
    i.env.vars["HOME"] = t_.path();
    if (!path.empty()) i.env.path = path;
    return i;
  }
  Outcome kestrune(std::vector<std::string> args) const { return harness::Exec(inv(std::move(args))); }
  Outcome load(const std::string& version, const std::string& name, const std::string& flag) const {
    std::vector<std::string> args = {"load", "-i", Versions::get().archive(version), "--name", name};
    if (!flag.empty()) args.push_back(flag);
    return kestrune(args);
  }
  std::future<Outcome> start(Invocation i) const {
    return std::async(std::launch::async, [i = std::move(i)] { return harness::Exec(i); });
  }

  // The entries of ROOT/images, hidden ones included, with every name of a
  // tree being removed shown as ".rmi~".
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (auto list = sys::ReadDir(images()))
      for (auto& e : *list) names.push_back(e.name.starts_with(".rmi~") ? ".rmi~" : e.name);
    std::sort(names.begin(), names.end());
    return names;
  }

  // A PATH whose `program` says "up" into `up`, waits for a line from `go`,
  // and then exits 2 when the line is "fail", else runs the real one.
  std::string held(const std::string& program, const Fifo& up, const Fifo& go) const {
    const std::string bin = t_ / "fakebin";
    EXPECT_TRUE(harness::MakeDirs(bin));
    harness::WriteFile(bin + "/" + program,
                       "#!/bin/sh\necho up > " + Q(up.path()) + "\nread x < " + Q(go.path()) +
                           "\n[ \"$x\" = fail ] && { echo held " + program + " failed; exit 2; }\nexec " +
                           harness::Found(program) + " \"$@\"\n",
                       0755);
    return harness::PathWith(bin);
  }

  TempDir t_;
};

TEST_F(LoadExisting, IfMissingKeepsAnImageAndRefusesWhatIsNoImage) {
  Outcome o = load("old", "base", "--if-missing");
  EXPECT_EQ(o.out, "Loaded image: base\n") << o.err;
  EXPECT_EQ(o.status, 0);
  o = load("new", "base", "--if-missing");
  EXPECT_EQ(o.out, "Image already loaded: base\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(marker("base"), "old\n");

  // A file, or a directory without a root filesystem, at the name is not an
  // image that --if-missing could report as loaded.
  harness::WriteFile(images() + "/file", "x\n");
  ASSERT_TRUE(harness::MakeDir(images() + "/empty"));
  for (std::string name : {"file", "empty"}) {
    o = load("new", name, "--if-missing");
    EXPECT_EQ(o.err, "kestrune: image \"" + name + "\" already exists (remove it with: kestrune rmi " + name + ")\n");
    EXPECT_EQ(o.status, 125);
  }

  o = kestrune({"load", "-i", Versions::get().archive("new"), "--if-missing", "--replace"});
  EXPECT_EQ(o.err, "kestrune: --if-missing and --replace cannot be used together\n");
  EXPECT_EQ(o.status, 125);
  EXPECT_EQ(entries(), (std::vector<std::string>{"base", "empty", "file"}));
}

// The tasks of a batch job that all ensure one image: a task that comes
// while another imports it waits, then finds the image that one published;
// when that import fails, the waiting task imports the archive itself.
TEST_F(LoadExisting, IfMissingWaitsForTheImportInProgress) {
  Fifo up(t_ / "up"), go(t_ / "go");
  const std::string path = held("tar", up, go);
  for (std::string ending : {"publishes", "fail"}) {
    SCOPED_TRACE(ending);
    ASSERT_TRUE(harness::RemoveTree(home()));
    auto first = start(inv({"load", "-i", Versions::get().archive("old"), "--name", "base"}, path));
    ASSERT_EQ(up.ReadLine(), "up");
    auto second = start(inv({"load", "-i", Versions::get().archive("new"), "--name", "base", "--if-missing"}));
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    go.Send(ending);
    Outcome a = first.get(), b = second.get();
    if (ending == "fail") {
      EXPECT_EQ(a.status, 125);
      EXPECT_EQ(b.out, "Loaded image: base\n") << b.err;
      EXPECT_EQ(marker("base"), "new\n");
    } else {
      EXPECT_EQ(a.out, "Loaded image: base\n") << a.err;
      EXPECT_EQ(b.out, "Image already loaded: base\n");
      EXPECT_EQ(marker("base"), "old\n");
    }
    EXPECT_EQ(b.err, "");
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(entries(), std::vector<std::string>{"base"});
  }
}

TEST_F(LoadExisting, ReplacePublishesTheNewVersionAndDeletesTheOld) {
  // Nothing to replace yet: a plain load.
  Outcome o = load("old", "base", "--replace");
  EXPECT_EQ(o.out, "Loaded image: base\n") << o.err;
  o = load("new", "base", "--replace");
  EXPECT_EQ(o.out, "Loaded image: base\n") << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(marker("base"), "new\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"base"});

  // A failed import leaves the image as it was.
  const std::string bad = t_ / "bad.tar";
  harness::WriteFile(bad, "not an archive\n");
  o = kestrune({"load", "-i", bad, "--name", "base", "--replace"});
  EXPECT_EQ(o.status, 125);
  EXPECT_EQ(marker("base"), "new\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"base"});

  // What stood at the name without being an image goes too, and a link is
  // not followed.
  const std::string outside = t_ / "outside";
  ASSERT_TRUE(harness::MakeDirs(outside));
  harness::WriteFile(outside + "/keep", "keep\n");
  ASSERT_TRUE(harness::Symlink(outside, images() + "/link"));
  harness::WriteFile(images() + "/file", "x\n");
  for (std::string name : {"link", "file"}) {
    o = load("old", name, "--replace");
    EXPECT_EQ(o.out, "Loaded image: " + name + "\n") << o.err;
    EXPECT_EQ(marker(name), "old\n");
  }
  EXPECT_EQ(ReadFile(outside + "/keep"), "keep\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{"base", "file", "link"}));
}

// A sandbox on the old version runs on in its tree; new sandboxes get the
// new version; the old tree goes when its last sandbox ends.
TEST_F(LoadExisting, ReplaceWhileASandboxRunsOnTheOldVersion) {
  if (!harness::BwrapWorks()) GTEST_SKIP() << "bwrap cannot make a user namespace here";
  ASSERT_EQ(load("old", "base", "").status, 0);
  ASSERT_TRUE(harness::MakeDir(t_ / "sync"));
  Fifo up(t_ / "sync/up"), go(t_ / "sync/go");
  const std::string script = "cat /etc/marker; echo up > /sync/up; read x < /sync/go; cat /etc/marker; ls /bin/busybox";
  auto running = start(inv({"run", "--rm", "-v", t_ / "sync:/sync", "base", "sh", "-c", script}));
  ASSERT_EQ(up.ReadLine(), "up");

  Outcome o = load("new", "base", "--replace");
  EXPECT_EQ(o.out, "Loaded image: base\n") << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(marker("base"), "new\n");
  EXPECT_EQ(kestrune({"images"}).out, "base\n");
  o = kestrune({"run", "--rm", "base", "cat", "/etc/marker"});
  EXPECT_EQ(o.out, "new\n") << o.err;
  // Neither the load nor rmi of the new version takes the old tree away.
  EXPECT_EQ(entries(), (std::vector<std::string>{".rmi~", "base"}));
  ASSERT_EQ(load("old", "other", "").status, 0);
  EXPECT_EQ(entries(), (std::vector<std::string>{".rmi~", "base", "other"}));

  go.Send("go");
  o = running.get();
  EXPECT_EQ(o.out, "old\nold\n/bin/busybox\n") << "the sandbox lost its tree";
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(entries(), (std::vector<std::string>{"base", "other"}));
  EXPECT_EQ(marker("base"), "new\n");
}

// A replace while a run is being set up on the old version: bwrap, held
// before it mounts anything, then mounts the tree that was leased and
// prepared for the run, never the new one by its name (whose mount points
// were never made); the replace waits for that and is published after.
TEST_F(LoadExisting, ReplaceWhileARunIsBeingSetUp) {
  if (!harness::BwrapWorks()) GTEST_SKIP() << "bwrap cannot make a user namespace here";
  ASSERT_EQ(load("old", "base", "").status, 0);
  Fifo up(t_ / "up"), go(t_ / "go");
  const std::string path = held("bwrap", up, go);
  auto running =
      start(inv({"run", "--rm", "--tmpfs", "/scratch", "base", "sh", "-c", "cat /etc/marker; ls -d /scratch"}, path));
  ASSERT_EQ(up.ReadLine(), "up");
  auto replacing = start(inv({"load", "-i", Versions::get().archive("new"), "--name", "base", "--replace"}));
  // Long enough for a replace that does not wait to be done.
  (void)replacing.wait_for(std::chrono::seconds(2));
  go.Send("go");
  Outcome o = running.get();
  EXPECT_EQ(o.out, "old\n/scratch\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
  o = replacing.get();
  EXPECT_EQ(o.out, "Loaded image: base\n") << o.err;
  EXPECT_EQ(entries(), std::vector<std::string>{"base"});
  EXPECT_EQ(kestrune({"run", "--rm", "base", "cat", "/etc/marker"}).out, "new\n");
}

}  // namespace
