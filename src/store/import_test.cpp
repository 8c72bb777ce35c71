// Load in-process, where a test can hold an import's lock itself: flock locks
// belong to open files, so a second open in this process contends like
// another process would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/store.h"
#include "sys/fd.h"
#include "sys/fs.h"
#include "sys/tempdir_test.h"

namespace {

// What another import does between our open of the lock file and our flock
// on it, run by the next flock call of this process on an import lock; and
// how many such calls came.
std::function<void()> betweenOpenAndFlock;
int flockCalls = 0;

// Whether `fd` is an import's lock file (images/.NAME.lock), not one of the
// store's other locks.
bool importLock(int fd) {
  char path[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
  if (n <= 0) return false;
  std::string_view p(path, static_cast<size_t>(n));
  return p.find("/images/.") != std::string_view::npos && p.ends_with(".lock");
}

}  // namespace

// Takes the C library's place for this test binary, so a test can step in at
// the one moment a racing import could and the retry becomes deterministic.
extern "C" int flock(int fd, int operation) noexcept {
  if (importLock(fd)) {
    ++flockCalls;
    if (auto step = std::exchange(betweenOpenAndFlock, nullptr)) step();
  }
  return static_cast<int>(::syscall(SYS_flock, fd, operation));
}

namespace store {
namespace {

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = Store{dir_ + "/store"};
    archive_ = dir_ + "/rootfs.tar";
    ASSERT_EQ(sh("mkdir -p '" + dir_ + "/src/etc' && echo hello > '" + dir_ + "/src/etc/motd' && tar -cf '" + archive_ +
                 "' -C '" + dir_ + "/src' ."),
              0);
  }

  static int sh(const std::string& script) { return std::system(script.c_str()); }
  bool exists(const std::string& rel) const { return sys::Lstat(store_.Root + "/" + rel).has_value(); }
  std::vector<std::string> imagesEntries() const {
    std::vector<std::string> names;
    if (auto entries = sys::ReadDir(store_.Root + "/images"))
      for (auto& e : *entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
  }
  // Holds the lock an import of `name` takes, as a concurrent import would.
  sys::Fd holdLock(const std::string& name) const {
    EXPECT_TRUE(sys::MkdirAll(store_.Root + "/images").has_value());
    sys::Fd fd(::open((store_.Root + "/images/." + name + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
    EXPECT_TRUE(fd);
    EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    return fd;
  }

  sys::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  std::string archive_;
  Store store_;
};

// A second import of a name waits for the one that holds its lock, touching
// nothing meanwhile; then it finds the image that one published, or, when
// that one gave up, imports the archive itself.
TEST_F(ImportTest, SecondImportOfOneNameWaitsForTheFirst) {
  struct Case {
    std::string name;
    bool published;
  } cases[] = {{"published", true}, {"abandoned", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string staging = "images/" + c.name + ".tmp";
    sys::Fd held = holdLock(c.name);
    // What the running import has unpacked so far.
    ASSERT_EQ(sh("mkdir -p '" + store_.Root + "/" + staging + "/rootfs/bin' && touch '" + store_.Root + "/" + staging +
                 "/rootfs/bin/half'"),
              0);

    auto waiting = std::async(std::launch::async, [&] { return store_.Load(archive_, c.name); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_TRUE(exists(staging + "/rootfs/bin/half"));
    // Other names are not held up. (No ASSERT until the lock is released: the
    // waiting import would keep the test from returning.)
    EXPECT_TRUE(store_.Load(archive_, "other-" + c.name).has_value());

    // The holder publishes (or not), then removes its lock file and closes it.
    if (c.published) {
      EXPECT_EQ(::rename((store_.Root + "/" + staging).c_str(), store_.imageDir(c.name).c_str()), 0);
    }
    EXPECT_EQ(::unlink((store_.Root + "/images/." + c.name + ".lock").c_str()), 0);
    held.reset();

    auto loaded = waiting.get();
    if (c.published) {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().Message(),
                "image \"" + c.name + "\" already exists (remove it with: kestrune rmi " + c.name + ")");
      EXPECT_TRUE(exists("images/" + c.name + "/rootfs/bin/half"));
    } else {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
      EXPECT_TRUE(exists("images/" + c.name + "/rootfs/etc/motd"));
      EXPECT_FALSE(exists("images/" + c.name + "/rootfs/bin/half"));
    }
    EXPECT_FALSE(exists(staging));
  }
  EXPECT_EQ(imagesEntries(),
            (std::vector<std::string>{"abandoned", "other-abandoned", "other-published", "published"}));
}

TEST_F(ImportTest, UnlockedLeftoverLockFileDoesNotBlock) {
  // The lock file of an import that was killed: present, but nobody holds it.
  holdLock("alpine").reset();
  ASSERT_TRUE(exists("images/.alpine.lock"));
  ASSERT_TRUE(store_.Load(archive_, "alpine").has_value());
  EXPECT_EQ(imagesEntries(), (std::vector<std::string>{"alpine"}));
}

// The lock file is replaced or removed after the import opened it and before
// it locked it, as when the import that held it ends just then: the lock it
// got is on a file nobody else will see, so it starts over on the file that
// is there now, and contends for that one: when another import holds it, it
// waits for that one to end.
TEST_F(ImportTest, LockFileReplacedBetweenOpenAndFlock) {
  const std::string lockPath = store_.Root + "/images/.alpine.lock";
  constexpr auto heldFor = std::chrono::milliseconds(300);
  enum Step { Replace, Remove, ReplaceHeld };
  struct Case {
    const char* what;
    Step step;
  } cases[] = {
      {"replaced", Replace},
      {"removed", Remove},
      {"replaced by one that is held", ReplaceHeld},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(sys::RemoveAll(store_.Root));
    ASSERT_TRUE(sys::MkdirAll(store_.Root + "/images"));
    sys::Fd other;
    std::thread release;
    betweenOpenAndFlock = [&] {
      if (c.step == Remove) {
        EXPECT_EQ(::unlink(lockPath.c_str()), 0);
        return;
      }
      const std::string next = lockPath + ".next";
      other.reset(::open(next.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
      if (c.step == ReplaceHeld) {
        EXPECT_EQ(::syscall(SYS_flock, other.get(), LOCK_EX | LOCK_NB), 0);
        // The other import ends a little later, without publishing.
        release = std::thread([&] {
          std::this_thread::sleep_for(heldFor);
          other.reset();
        });
      }
      EXPECT_EQ(::rename(next.c_str(), lockPath.c_str()), 0);
    };
    flockCalls = 0;
    const auto start = std::chrono::steady_clock::now();
    auto loaded = store_.Load(archive_, "alpine");
    const auto took = std::chrono::steady_clock::now() - start;
    if (release.joinable()) release.join();
    EXPECT_EQ(flockCalls, 2) << "one lock on the file it opened first, one on the file there now";
    if (c.step == ReplaceHeld) {
      EXPECT_GE(took, heldFor);
    }
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    EXPECT_TRUE(exists("images/alpine/rootfs/etc/motd"));
    EXPECT_EQ(imagesEntries(), std::vector<std::string>{"alpine"});
  }
}

TEST_F(ImportTest, FailedImportLeavesOnlyTheImagesDirectory) {
  ASSERT_EQ(sh("echo garbage > '" + archive_ + "'"), 0);
  auto loaded = store_.Load(archive_, "alpine");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().Message().starts_with("unpacking " + archive_ + " failed: exit status 2\n"))
      << loaded.error().Message();
  EXPECT_TRUE(exists("images"));
  EXPECT_EQ(imagesEntries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace store
