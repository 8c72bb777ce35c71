// kestrune rmi against the real bwrap and tar: what it removes and what it
// refuses, with the store checked afterwards; an image that sandboxes run on
// while removals are tried again and again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "harness.h"
#include "sys/fs.h"

using harness::Exists;
using harness::Fifo;
using harness::Invocation;
using harness::Outcome;
using harness::Q;
using harness::TempDir;

namespace {

class Rmi : public ::testing::Test {
 protected:
  std::string home() const { return t_ / "store"; }
  std::string images() const { return home() + "/images"; }

  Invocation inv(std::vector<std::string> args) const {
    Invocation i;
    i.args = std::move(args);
    i.env.vars["KESTRUNE_HOME"] = home();
    i.env.vars["HOME"] = t_.path();
    return i;
  }
  Outcome kestrune(std::vector<std::string> args) const { return harness::Exec(inv(std::move(args))); }
  std::future<Outcome> start(Invocation i) const {
    return std::async(std::launch::async, [i = std::move(i)] { return harness::Exec(i); });
  }

  void image(const std::string& name) { ASSERT_TRUE(harness::MakeImage(home(), name)) << "busybox is missing"; }

  // The entries of ROOT/images, hidden ones included, but not the lock files
  // that imports leave only while they run.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (auto list = sys::ReadDir(images()))
      for (auto& e : *list)
        if (!e.name.ends_with(".lock")) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
  }

  void needRun() {
    if (!harness::BwrapWorks()) GTEST_SKIP() << "bwrap cannot make a user namespace here";
  }

  TempDir t_;
};

TEST_F(Rmi, ArgumentsAndFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "rmi needs at least one image name"},
      {{"--"}, "rmi needs at least one image name"},
      {{"-f", "x"}, "flag provided but not defined: -f"},
      {{"--force", "x"}, "flag provided but not defined: -force"},
      {{"-h"}, "flag: help requested"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"rmi"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = kestrune(args);
    EXPECT_EQ(o.out, "") << c.err;
    EXPECT_EQ(o.err, "kestrune: " + c.err + "\n");
    EXPECT_EQ(o.status, 125) << c.err;
  }
  EXPECT_FALSE(Exists(home())) << "rmi created the store";
}

// Each case sets up the store, removes one name, and says what the store
// holds afterwards. A case may keep something running while rmi is tried.
TEST_F(Rmi, RemovesOrRefusesAndTheStoreShowsIt) {
  using Holder = std::shared_ptr<void>;
  struct Case {
    std::string label;
    std::function<Holder()> setup;
    std::string name;
    std::string out, err;
    std::vector<std::string> after;  // ROOT/images afterwards
  };
  auto leftover = [&](const std::string& hidden) {
    std::string dir = images() + "/" + hidden;
    EXPECT_TRUE(harness::MakeDirs(dir + "/rootfs/ro/deeper"));
    harness::WriteFile(dir + "/rootfs/ro/deeper/f", "");
    EXPECT_TRUE(harness::Symlink("/", dir + "/rootfs/ro/host"));
    EXPECT_TRUE(harness::Chmod(dir + "/rootfs/ro/deeper", 0555));
    EXPECT_TRUE(harness::Chmod(dir + "/rootfs/ro", 0555));
  };
  // A sentinel outside the store that a removal following a link would hit.
  std::string outside = t_ / "outside";
  ASSERT_TRUE(harness::MakeDirs(outside + "/keep"));
  harness::WriteFile(outside + "/keep/file", "");

  std::vector<Case> cases = {
      {"present", [&] { return image("a"), Holder(); }, "a", "Removed image: a\n", "", {}},
      {"missing", [] { return Holder(); }, "nosuch", "", "kestrune: no such image: nosuch\n", {}},
      {"staging directory",
       [&] {
         EXPECT_TRUE(harness::MakeDirs(images() + "/x.tmp/rootfs"));
         return Holder();
       },
       "x.tmp",
       "",
       "kestrune: no such image: x.tmp\n",
       {"x.tmp"}},
      {"invalid name", [&] { return image("a"), Holder(); }, "A", "", "kestrune: invalid image name: \"A\"\n", {"a"}},
      {"relative path",
       [&] { return image("a"), Holder(); },
       "../store/images/a",
       "",
       "kestrune: invalid image name: \"../store/images/a\"\n",
       {"a"}},
      {"read-only directories and links out",
       [&] {
         image("ro");
         std::string r = images() + "/ro/rootfs";
         EXPECT_TRUE(harness::MakeDirs(r + "/usr/share/ro/sub"));
         harness::WriteFile(r + "/usr/share/ro/sub/f", "");
         EXPECT_TRUE(harness::Symlink(outside, r + "/usr/share/ro/out"));
         for (const std::string& dir : {r + "/usr/share/ro/sub", r + "/usr/share/ro", r + "/usr"})
           EXPECT_TRUE(harness::Chmod(dir, 0555));
         EXPECT_TRUE(harness::Chmod(r + "/bin", 0500));
         return Holder();
       },
       "ro",
       "Removed image: ro\n",
       "",
       {}},
      {"a link at the name",
       [&] {
         EXPECT_TRUE(harness::MakeDirs(images()));
         EXPECT_TRUE(harness::Symlink(outside, images() + "/l"));
         return Holder();
       },
       "l",
       "Removed image: l\n",
       "",
       {}},
      {"left by an interrupted removal",
       [&] {
         image("a");
         leftover(".rmi~0123456789abcdef");
         return Holder();
       },
       "nosuch",
       "",
       "kestrune: no such image: nosuch\n",
       {"a"}},
  };

  // Another removal of "demo" at work: it holds the image's lock exclusively
  // while it takes the image away, as this descriptor does.
  cases.push_back({"removal running",
                   [&]() -> Holder {
                     image("demo");
                     int fd = ::open((images() + "/demo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                     EXPECT_EQ(::flock(fd, LOCK_EX), 0);
                     return Holder(new int(fd), [](void* p) {
                       ::close(*static_cast<int*>(p));
                       delete static_cast<int*>(p);
                     });
                   },
                   "demo",
                   "",
                   "kestrune: image \"demo\" is being removed by another process\n",
                   {"demo"}});

  // An import of "busy" whose tar waits until the test lets it go on.
  Fifo tarUp(t_ / "tar-up"), tarGo(t_ / "tar-go");
  std::string archive = t_ / "busy.tar";
  cases.push_back({"import running",
                   [&]() -> Holder {
                     if (!harness::MakeBusyboxRootfs(t_ / "src") || !harness::PackTar(t_ / "src", archive))
                       return Holder();
                     std::string bin = t_ / "fakebin";
                     EXPECT_TRUE(harness::MakeDirs(bin));
                     harness::WriteFile(bin + "/tar",
                                        "#!/bin/sh\necho up > " + Q(tarUp.path()) + "\nread x < " + Q(tarGo.path()) +
                                            "\nexec " + harness::Found("tar") + " \"$@\"\n",
                                        0755);
                     Invocation load = inv({"load", "-i", archive, "--name", "busy"});
                     load.env.path = harness::PathWith(bin);
                     auto done = std::make_shared<std::future<Outcome>>(start(load));
                     EXPECT_EQ(tarUp.ReadLine(), "up");
                     return Holder(done.get(), [&, done](void*) {
                       tarGo.Send("go");
                       Outcome o = done->get();
                       EXPECT_EQ(o.out, "Loaded image: busy\n") << o.err;
                     });
                   },
                   "busy",
                   "",
                   "kestrune: image \"busy\" is being imported by another process\n",
                   {"busy.tmp"}});

  // A sandbox on "demo" that runs until the test lets it end.
  Fifo runUp(t_ / "run-up"), runGo(t_ / "run-go");
  if (harness::BwrapWorks())
    cases.push_back({"sandbox running",
                     [&]() -> Holder {
                       image("demo");
                       harness::WriteFile(images() + "/demo/rootfs/etc/marker", "marker\n");
                       auto done = std::make_shared<std::future<Outcome>>(
                           start(inv({"run", "--rm", "-v", t_.path() + ":/sync", "demo", "sh", "-c",
                                      "echo up > /sync/run-up; read x < /sync/run-go; cat /etc/marker"})));
                       EXPECT_EQ(runUp.ReadLine(), "up");
                       return Holder(done.get(), [&, done](void*) {
                         runGo.Send("go");
                         Outcome o = done->get();
                         EXPECT_EQ(o.status, 0) << o.err;
                         EXPECT_EQ(o.out, "marker\n") << "the sandbox lost its files";
                       });
                     },
                     "demo",
                     "",
                     "kestrune: image \"demo\" is in use by a running sandbox\n",
                     {"demo"}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // What the last case made read-only, as far as the caller may change it.
    if (Exists(home())) (void)harness::ChmodTree(home(), 0, 0700);
    ASSERT_TRUE(harness::RemoveTree(home()));
    {
      Holder running = c.setup();
      Outcome o = kestrune({"rmi", c.name});
      EXPECT_EQ(o.out, c.out);
      EXPECT_EQ(o.err, c.err);
      EXPECT_EQ(o.status, c.err.empty() ? 0 : 125);
      EXPECT_EQ(entries(), c.after);
      std::string listed;
      for (const auto& n : c.after)
        if (!n.ends_with(".tmp")) listed += n + "\n";
      EXPECT_EQ(kestrune({"images"}).out, listed);
    }
    // Once nothing holds it any more, the image goes.
    if (c.label == "import running" || c.label == "sandbox running") {
      Outcome o = kestrune({"rmi", c.name});
      EXPECT_EQ(o.out, "Removed image: " + c.name + "\n") << o.err;
      EXPECT_EQ(entries(), std::vector<std::string>{});
    }
  }
  EXPECT_EQ(harness::Find(outside), (std::vector<std::string>{".", "keep", "keep/file"}));
}

TEST_F(Rmi, SeveralNamesGoOnAfterAFailure) {
  image("a");
  image("b");
  Outcome o = kestrune({"rmi", "a", "nosuch", "Bad", "b", "a"});
  EXPECT_EQ(o.out, "Removed image: a\nRemoved image: b\n");
  EXPECT_EQ(o.err,
            "kestrune: no such image: nosuch\n"
            "kestrune: invalid image name: \"Bad\"\n"
            "kestrune: no such image: a\n");
  EXPECT_EQ(o.status, 125);
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

// A load removes what an interrupted removal left too, and the next load
// of the removed name gives a fresh image.
TEST_F(Rmi, LoadClearsLeftoversAndTheNameIsFreeAgain) {
  std::string src = t_ / "src", archive = t_ / "a.tar";
  ASSERT_TRUE(harness::MakeBusyboxRootfs(src));
  ASSERT_TRUE(harness::PackTar(src, archive));
  ASSERT_EQ(kestrune({"load", "-i", archive, "--name", "a"}).status, 0);
  std::string hidden = images() + "/.rmi~fedcba9876543210";
  ASSERT_TRUE(harness::MakeDirs(hidden + "/rootfs/ro"));
  harness::WriteFile(hidden + "/rootfs/ro/f", "");
  ASSERT_TRUE(harness::Chmod(hidden + "/rootfs/ro", 0555));
  EXPECT_EQ(kestrune({"rmi", "a"}).out, "Removed image: a\n");
  ASSERT_TRUE(harness::MakeDirs(hidden + "/rootfs/ro"));
  ASSERT_TRUE(harness::Chmod(hidden + "/rootfs/ro", 0555));
  Outcome o = kestrune({"load", "-i", archive, "--name", "a"});
  EXPECT_EQ(o.out, "Loaded image: a\n") << o.err;
  EXPECT_EQ(entries(), std::vector<std::string>{"a"});
  EXPECT_TRUE(Exists(images() + "/a/rootfs/bin/busybox"));
}

// Runs start and end all the time while rmi is tried again and again. Every
// run either finds the image whole from start to end or is told it is gone.
// While one sandbox is known to be on the image (it waits on a pipe that the
// test holds), every rmi is refused; once it is let go, rmi is tried among
// the other runs until it succeeds, and at the latest when they have ended.
TEST_F(Rmi, RunsNeverLoseFilesToARemoval) {
  needRun();
  image("demo");
  const std::string count = "find / -xdev | wc -l";
  const std::string script = "a=$(" + count + "); cat /bin/busybox >/dev/null; b=$(" + count + "); echo $a; echo $b";

  Outcome first = kestrune({"run", "--rm", "demo", "sh", "-c", count});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string files = first.out;

  // The holder's pipes come in below the sandbox's own /tmp, which find
  // does not enter, so it counts the same files as every other run.
  ASSERT_TRUE(sys::MkdirAll(t_ / "sync"));
  Fifo holderUp(t_ / "sync/up"), holderGo(t_ / "sync/go");
  std::future<Outcome> holder = start(inv({"run", "--rm", "-v", t_ / "sync:/tmp/sync", "demo", "sh", "-c",
                                           "a=$(" + count + "); echo up > /tmp/sync/up; read x < /tmp/sync/go; " +
                                               "cat /bin/busybox >/dev/null; b=$(" + count + "); echo $a; echo $b"}));
  ASSERT_EQ(holderUp.ReadLine(), "up");

  constexpr int runnerCount = 6;
  std::atomic<bool> stop = false;
  std::atomic<int> whole = 0, gone = 0;
  std::vector<std::string> wrong;
  std::mutex wrongMutex;
  std::vector<std::thread> runners;
  for (int i = 0; i < runnerCount; ++i)
    runners.emplace_back([&] {
      while (!stop) {
        Outcome o = kestrune({"run", "--rm", "demo", "sh", "-c", script});
        if (o.status == 0 && o.out == files + files && o.err.empty()) {
          ++whole;
        } else if (o.status == 125 && o.out.empty() &&
                   o.err == "kestrune: no such image: demo (load it with: kestrune load -i ARCHIVE --name demo)\n") {
          ++gone;
          break;
        } else {
          std::lock_guard<std::mutex> l(wrongMutex);
          wrong.push_back("status " + std::to_string(o.status) + "\n" + o.out + o.err);
          break;
        }
      }
    });
  auto failedRuns = [&] {
    std::lock_guard<std::mutex> l(wrongMutex);
    return wrong.size();
  };
  // Let the runs get going, then try to remove the image while they do.
  while (whole < runnerCount && failedRuns() == 0) std::this_thread::yield();

  const std::string inUse = "kestrune: image \"demo\" is in use by a running sandbox\n";
  for (int i = 0; i < 20; ++i) {
    Outcome o = kestrune({"rmi", "demo"});
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, inUse);
    EXPECT_EQ(o.status, 125);
  }
  holderGo.Send("go");
  Outcome held = holder.get();
  EXPECT_EQ(held.status, 0) << held.err;
  EXPECT_EQ(held.out, files + files) << "the holder lost files";

  bool removed = false;
  for (int i = 0; i < 200 && !removed; ++i) {
    Outcome o = kestrune({"rmi", "demo"});
    if (o.status == 0) {
      EXPECT_EQ(o.out, "Removed image: demo\n");
      removed = true;
    } else {
      EXPECT_EQ(o.err, inUse);
    }
  }
  stop = true;
  for (auto& r : runners) r.join();
  for (const auto& w : wrong) ADD_FAILURE() << w;
  if (!removed) {
    Outcome o = kestrune({"rmi", "demo"});
    EXPECT_EQ(o.out, "Removed image: demo\n") << o.err;
    EXPECT_EQ(o.status, 0);
  }
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

// A store the caller cannot write still runs its images: the lock a run
// takes needs only read access.
TEST_F(Rmi, ReadOnlyStoreStillRuns) {
  needRun();
  image("demo");
  // The first run makes the mount points that every sandbox needs.
  ASSERT_EQ(kestrune({"run", "--rm", "demo", "true"}).status, 0);
  Outcome o;
  if (geteuid() == 0) {
    // Root writes through permissions; only a read-only mount stops it.
    ASSERT_TRUE(harness::OwnMountNamespace());
    ASSERT_EQ(::mount(home().c_str(), home().c_str(), nullptr, MS_BIND, nullptr), 0);
    struct Unmount {
      std::string at;
      ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{home()};
    ASSERT_EQ(::mount(nullptr, home().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
    o = kestrune({"run", "--rm", "demo", "sh", "-c", "test -x /bin/sh && echo ran"});
  } else {
    ASSERT_TRUE(harness::ChmodTree(home(), 0222, 0));
    o = kestrune({"run", "--rm", "demo", "sh", "-c", "test -x /bin/sh && echo ran"});
  }
  EXPECT_EQ(o.out, "ran\n") << o.err;
  EXPECT_EQ(o.status, 0);
}

}  // namespace
