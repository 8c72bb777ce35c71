// Faults and load, against the real bwrap and tar: a front end killed in the
// middle of its work, a store on a full filesystem or behind permissions it
// may not use, many runs at once, a lot of output. Whatever happens, no image
// is lost, corrupted or half-published, and every failure is one error line.
// (Images and archives built to break out are tested beside run and load.)
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "harness.h"
#include "images.h"

using harness::AnyStaging;
using harness::Entries;
using harness::ErrorLines;
using harness::Exists;
using harness::Outcome;
using harness::Q;
using harness::ReadFile;
using harness::TempDir;

extern char** environ;

namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A kestrune process of our own, for the tests that must signal it.
class Process {
 public:
  // Standard output goes to `out` (or the null device), standard error is
  // kept in a file; with `group` the process leads a process group of its own.
  Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& vars, int out = -1,
          bool group = false) {
    std::vector<std::string> envs;
    for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(keep); v && !vars.count(keep)) envs.push_back(std::string(keep) + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> all{args};
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    errPath_ = errDir_ / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0)
      posix_spawn_file_actions_adddup2(&fa, out, 1);
    else
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A test runner started in the background ignores SIGINT; the process
    // under test must still get the signals a test sends it.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGDEF;
    if (group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    if (posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }

  pid_t pid() const { return pid_; }
  // The status as a shell shows it (128+N for a signal).
  int Wait() {
    if (!status_) {
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return *status_;
  }
  std::string err() const { return ReadFile(errPath_); }

 private:
  TempDir errDir_;
  std::string errPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The processes whose command line or environment holds `marker`: ours and
// everything they started, wherever it was reparented.
std::vector<pid_t> processesMarked(const std::string& marker) {
  std::vector<pid_t> found;
  for (const std::string& name : Entries("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const char* what : {"/cmdline", "/environ"}) {
      std::string text = ReadFile("/proc/" + name + what);
      if (text.find(marker) != std::string::npos) {
        found.push_back(std::stoi(name));
        break;
      }
    }
  }
  return found;
}

// The new directory `dir` holding `count` empty files, named 1 to COUNT.
::testing::AssertionResult emptyFiles(const std::string& dir, int count) {
  ::testing::AssertionResult made = harness::MakeDir(dir);
  for (int i = 1; made && i <= count; ++i) {
    const std::string file = dir + "/" + std::to_string(i);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return ::testing::AssertionFailure() << "open " << file << ": " << std::strerror(errno);
    ::close(fd);
  }
  return made;
}

// One store in a fresh directory, with the environment of its invocations.
class Fault : public harness::StoreTest {
 protected:
  std::map<std::string, std::string> vars() const { return env().vars; }

  // The busybox image NAME, built in the store directly.
  void image(const std::string& name) { ASSERT_TRUE(harness::MakeImage(home(), name)) << "busybox is missing"; }

  // Skips a test of run while run cannot work here.
  void needRun() {
    if (!harness::BwrapWorks()) GTEST_SKIP() << "bwrap cannot make a user namespace here";
    image("probe");
    Outcome o = kestrune({"run", "--rm", "probe", "true"});
    ASSERT_EQ(o.status, 0) << o.err;
  }

  // A tar archive of a busybox root filesystem; false when it cannot be made.
  bool busyboxArchive(const std::string& path) {
    return harness::MakeBusyboxArchive(t_ / ("src-" + std::to_string(archives_++)), path);
  }

  int archives_ = 0;
};

// load ended by a signal to its process alone while the real tar unpacks a
// large archive: tar reads the archive from a pipe that the test fills, so
// each signal falls at a point the test chooses, and a tar that survived
// would wait on that pipe for ever. tar goes with kestrune; the name stays
// locked until it has gone; nothing is listed; and the next load of the
// name publishes the complete tree.
TEST_F(Fault, LoadInterruptedWhileTarRuns) {
  // A busybox tree and, packed last, a large file: sparse here, written out
  // in full by the unpacking.
  const std::string src = t_ / "src-big", complete = t_ / "complete.tar.zst", fifo = t_ / "archive.tar";
  constexpr off_t bigSize = off_t{200} << 20;
  ASSERT_TRUE(harness::MakeBusyboxRootfs(src));
  ASSERT_TRUE(harness::Truncate(src + "/big", bigSize));
  const std::vector<std::string> members = {"./bin", "./etc", "./usr", "./big"};
  ASSERT_TRUE(harness::PackTar(src, complete, members, {"--zstd"}));
  const harness::Columns kindAndSize = {.mode = false, .modified = false};
  const std::string want = harness::Tree(src, kindAndSize);

  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  struct Point {
    const char* what;
    size_t bytes;      // of the archive given to tar before the signal
    std::string seen;  // what the staging tree holds by then
    off_t size;        // ...at least this big
  } points[] = {
      {"before tar has read anything", 0, "", 0},
      {"among the small files", 20480, "bin", 0},
      {"amid the large file", size_t{100} << 20, "big", off_t{64} << 20},
  };
  for (int sig : {SIGKILL, SIGTERM, SIGINT}) {
    for (const Point& p : points) {
      SCOPED_TRACE(testing::Message() << strsignal(sig) << ", " << p.what);
      const std::string marker = "KESTRUNE_FAULT_MARK=" + std::to_string(::getpid()) + "-" + std::to_string(sig) + "-" +
                                 std::to_string(p.bytes);
      auto env = vars();
      env["KESTRUNE_FAULT_MARK"] = marker.substr(marker.find('=') + 1);
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      Process load({harness::Binary(), "load", "-i", fifo, "--name", "big"}, env);
      // The pipe opens for writing only once tar opens it for reading.
      int w = -1;
      ASSERT_TRUE(waitFor([&] { return (w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 20s))
          << "tar never started: " << load.err();
      ::fcntl(w, F_SETFL, 0);
      // The packer's complaint about the pipe closed early is of no interest.
      int packed[2];
      ASSERT_EQ(::pipe2(packed, O_CLOEXEC), 0);
      std::vector<std::string> pack = {harness::Found("tar"), "-cf", "-", "-C", src};
      pack.insert(pack.end(), members.begin(), members.end());
      auto packer = std::make_unique<Process>(pack, vars(), packed[1]);
      ::close(packed[1]);
      std::vector<char> buf(1 << 16);
      for (size_t sent = 0; sent < p.bytes;) {
        ssize_t n = ::read(packed[0], buf.data(), std::min(buf.size(), p.bytes - sent));
        ASSERT_GT(n, 0);
        ASSERT_EQ(::write(w, buf.data(), static_cast<size_t>(n)), n);
        sent += static_cast<size_t>(n);
      }
      if (!p.seen.empty()) {
        const std::string at = images() + "/big.tmp/rootfs/" + p.seen;
        struct stat st {};
        ASSERT_TRUE(waitFor([&] { return ::lstat(at.c_str(), &st) == 0 && st.st_size >= p.size; }, 20s)) << at;
      }
      ::kill(load.pid(), sig);
      EXPECT_EQ(load.Wait(), 128 + sig);
      // The pipe is still open: a tar that lived on would be waiting on it.
      EXPECT_TRUE(waitFor([&] { return processesMarked(marker).empty(); }, 10s))
          << processesMarked(marker).size() << " children of the import are left";
      ::close(w);
      ::close(packed[0]);
      packer.reset();
      ::unlink(fifo.c_str());

      EXPECT_EQ(kestrune({"images"}).out, "");
      EXPECT_FALSE(Exists(images() + "/big"));
      Outcome again = kestrune({"load", "-i", complete, "--name", "big"});
      EXPECT_EQ(again.out, "Loaded image: big\n") << again.err;
      EXPECT_EQ(again.status, 0);
      EXPECT_EQ(Entries(images()), std::vector<std::string>{"big"});
      EXPECT_TRUE(harness::Tree(images() + "/big/rootfs", kindAndSize) == want)
          << "the published tree is not the archive's";
      ASSERT_TRUE(harness::RemoveTree(images() + "/big"));
    }
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

// A store on a filesystem that fills up during the import. Each case runs
// out of something else: blocks while tar writes, inodes while tar creates
// entries, and blocks for image.json after tar has used the last one.
TEST_F(Fault, LoadOntoAFullFilesystem) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  if (!harness::OwnMountNamespace()) GTEST_SKIP() << "cannot make a mount namespace";
  std::string bb = t_ / "bb.tar", page = t_ / "page.tar";
  ASSERT_TRUE(busyboxArchive(bb));
  ASSERT_TRUE(harness::MakeDir(t_ / "one"));
  harness::WriteFile(t_ / "one/page", std::string(4096, '\0'));
  ASSERT_TRUE(harness::PackTar(t_ / "one", page, {"page"}));
  struct Case {
    const char* what;
    std::string options, archive, want;
  } cases[] = {
      {"blocks", "size=256k", bb, "kestrune: unpacking " + bb + " failed: exit status 2\n"},
      {"inodes", "nr_inodes=16", bb, "kestrune: unpacking " + bb + " failed: exit status 2\n"},
      {"image.json", "size=4k", page,
       "kestrune: write " + home() + "/images/x.tmp/image.json: no space left on device\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(harness::MakeDirs(home()));
    if (::mount("tmpfs", home().c_str(), "tmpfs", 0, c.options.c_str()) != 0) GTEST_SKIP() << "cannot mount tmpfs";
    struct Unmount {
      std::string at;
      ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{home()};
    Outcome o = kestrune({"load", "-i", c.archive, "--name", "x"});
    EXPECT_EQ(o.status, 125);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with(c.want)) << o.err;
    EXPECT_EQ(ErrorLines(o.err), 1) << o.err;
    EXPECT_FALSE(Exists(images() + "/x"));
    EXPECT_FALSE(AnyStaging(images())) << "the staging directory was left";
    EXPECT_EQ(kestrune({"images"}).out, "");
    // The filesystem has room again once it is empty: the store still works.
    Outcome small = kestrune({"load", "-i", page, "--name", "small"});
    if (c.options != "size=4k") {
      EXPECT_EQ(small.out, "Loaded image: small\n") << small.err;
    }
  }
}

// A store whose images directory the user may not write, or not read, or
// neither. What can still work works; what cannot fails with one error line
// and status 125; nothing changes either way.
TEST_F(Fault, ImagesDirectoryWithoutPermissions) {
  if (::geteuid() == 0) GTEST_SKIP() << "root is not held back by permissions";
  needRun();
  std::string archive = t_ / "a.tar";
  ASSERT_TRUE(busyboxArchive(archive));
  image("demo");
  ASSERT_EQ(kestrune({"run", "--rm", "demo", "true"}).status, 0);  // its mount points now exist
  const std::string notFound = "kestrune: no such image: demo (load it with: kestrune load -i ARCHIVE --name demo)\n";
  const std::string lockDenied = "kestrune: open " + images() + "/.new.lock: permission denied\n";
  const std::string readDenied = "kestrune: open " + images() + ": permission denied\n";
  struct Case {
    mode_t mode;
    std::string load, images, run;  // the error line, or empty for success
  } cases[] = {
      {0555, lockDenied, "", ""},          // not writable
      {0311, "", readDenied, ""},          // not readable, but writable
      {0111, lockDenied, readDenied, ""},  // neither, but searchable
      {0000, lockDenied, readDenied, notFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode);
    std::string before = snapshot();
    ASSERT_EQ(::chmod(images().c_str(), c.mode), 0);
    struct Step {
      std::vector<std::string> args;
      std::string err, out;
    } steps[] = {
        {{"load", "-i", archive, "--name", "new"}, c.load, "Loaded image: new\n"},
        {{"images"}, c.images, "demo\nprobe\n"},
        {{"run", "--rm", "demo", "echo", "ran"}, c.run, "ran\n"},
    };
    for (const Step& s : steps) {
      Outcome o = kestrune(s.args);
      EXPECT_EQ(o.err, s.err) << s.args[0];
      EXPECT_EQ(o.status, s.err.empty() ? 0 : 125) << s.args[0];
      EXPECT_EQ(o.out, s.err.empty() ? s.out : "") << s.args[0];
    }
    ASSERT_EQ(::chmod(images().c_str(), 0755), 0);
    if (c.load.empty()) {
      // The one change a load that could work may make: the whole new image,
      // and what it keeps for later loads in the user's part of the pool.
      EXPECT_TRUE(Exists(images() + "/new/rootfs/bin/busybox") && Exists(images() + "/new/image.json"));
      ASSERT_TRUE(harness::RemoveTree(images() + "/new"));
      ASSERT_TRUE(harness::RemoveTree(home() + "/pool"));
    }
    std::string after = snapshot();
    if (c.load.empty()) {
      // ...and the times of the images directory and the store's, which the
      // removals changed too.
      for (std::string* snap : {&before, &after})
        for (const std::string& dir : {images(), home()}) {
          size_t at = snap->find("\n" + dir.substr(t_.path().size() + 1) + " d ");
          if (at != std::string::npos) snap->erase(at, snap->find('\n', at + 1) - at);
        }
    }
    EXPECT_TRUE(after == before) << "the store changed";
    EXPECT_EQ(Entries(images()), (std::vector<std::string>{"demo", "probe"}));
  }
}

// A parallel build starts many runs of one image at once. The image is fresh,
// so they all race to create the same mount points; each binds its own file
// and directory there and must see exactly its own.
TEST_F(Fault, TwoHundredRunsAtOnce) {
  needRun();
  image("fresh");
  constexpr int runCount = 200;
  for (int i = 0; i < runCount; ++i) {
    std::string dir = t_ / ("data/" + std::to_string(i));
    ASSERT_TRUE(harness::MakeDirs(dir));
    harness::WriteFile(dir + "/id", "dir " + std::to_string(i) + "\n");
    harness::WriteFile(t_ / ("conf" + std::to_string(i)), "file " + std::to_string(i) + "\n");
  }
  std::vector<Outcome> outcomes(runCount);
  std::vector<std::thread> runs;
  std::atomic<int> ready = 0;
  for (int i = 0; i < runCount; ++i)
    runs.emplace_back([&, i] {
      std::string n = std::to_string(i);
      ++ready;
      while (ready < runCount) std::this_thread::yield();
      outcomes[i] = kestrune({"run", "--rm", "-v", t_ / ("conf" + n) + ":/etc/app/conf:ro", "-v",
                              t_ / ("data/" + n) + ":/srv/data", "fresh", "cat", "/etc/app/conf", "/srv/data/id"});
    });
  for (auto& r : runs) r.join();
  int failed = 0;
  for (int i = 0; i < runCount; ++i) {
    const Outcome& o = outcomes[i];
    std::string want = "file " + std::to_string(i) + "\ndir " + std::to_string(i) + "\n";
    if (o.status != 0 || o.out != want || !o.err.empty()) {
      if (++failed <= 5) ADD_FAILURE() << "run " << i << ": status " << o.status << "\n" << o.out << o.err;
    }
  }
  EXPECT_EQ(failed, 0);
}

// 200 MiB from the sandboxed command through a pipe: every byte arrives, in
// order. The command writes numbered blocks of numbered lines, so a lost,
// doubled or reordered piece shows.
TEST_F(Fault, LargeOutputThroughAPipe) {
  needRun();
  image("big");
  std::string pattern;
  for (int i = 0; i < 131072; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "%07d\n", i);
    pattern += line;
  }
  ASSERT_EQ(pattern.size(), 1u << 20);
  harness::WriteFile(home() + "/images/big/rootfs/pattern", pattern);
  constexpr int blockCount = 200;

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Process run({harness::Binary(), "run", "--rm", "big", "sh", "-c",
               "i=0; while [ $i -lt " + std::to_string(blockCount) +
                   " ]; do echo \"block $i\"; cat /pattern; i=$((i+1)); done"},
              vars(), p[1]);
  ::close(p[1]);
  std::string expected;
  size_t matched = 0, total = 0;
  int block = 0;
  bool ok = true;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    for (ssize_t i = 0; i < n && ok; ++i) {
      if (matched == expected.size()) {
        expected = "block " + std::to_string(block++) + "\n" + pattern;
        matched = 0;
      }
      if (block > blockCount || buf[i] != expected[matched++]) ok = false;
    }
    if (!ok) break;
  }
  ::close(p[0]);
  EXPECT_TRUE(ok) << "the output differs in block " << block - 1 << " at byte " << matched - 1 << " of it";
  EXPECT_EQ(run.Wait(), 0) << run.err();
  EXPECT_EQ(block, blockCount);
  EXPECT_EQ(matched, expected.size());
  EXPECT_GE(total, size_t{200} << 20);
}

// The front end killed while the sandboxed command runs: bwrap and the
// command go with it, however it was killed, and no process stays behind.
TEST_F(Fault, KilledFrontEndTakesTheSandboxAlong) {
  needRun();
  image("sleepy");
  struct Case {
    const char* how;
    int signal;
    bool group;  // the whole process group, as a terminal or a CI timeout does
  } cases[] = {{"SIGKILL", SIGKILL, false}, {"SIGTERM", SIGTERM, false}, {"SIGKILL to the group", SIGKILL, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // Every process of the run carries the marker in its environment: the
    // front end and bwrap inherit it, the command gets it through -e.
    std::string value = std::to_string(::getpid()) + "-" + c.how;
    std::string marker = "KESTRUNE_FAULT_MARK=" + value;
    auto env = vars();
    env["KESTRUNE_FAULT_MARK"] = value;
    Process run(
        {harness::Binary(), "run", "--rm", "-e", "KESTRUNE_FAULT_MARK", "sleepy", "sh", "-c", "sleep 1000; sleep 1000"},
        env, -1, c.group);
    // kestrune, bwrap, the shell and its sleep.
    ASSERT_TRUE(waitFor([&] { return processesMarked(marker).size() >= 4; }, 20s)) << run.err();
    ::kill(c.group ? -run.pid() : run.pid(), c.signal);
    EXPECT_EQ(run.Wait(), 128 + c.signal);
    EXPECT_TRUE(waitFor([&] { return processesMarked(marker).empty(); }, 10s))
        << processesMarked(marker).size() << " processes of the sandbox are left";
  }
}

// kill -9 of rmi while it deletes a large image: the test sees the rename
// that takes the image out of the store (inotify), and kills rmi right then.
// The image is gone for images and run, only a hidden tree is left, and the
// next rmi, of whatever name, deletes it.
TEST_F(Fault, RmiKilledWhileDeleting) {
  image("big");
  ASSERT_TRUE(emptyFiles(images() + "/big/rootfs/many", 60000));
  ASSERT_TRUE(harness::Chmod(images() + "/big/rootfs/many", 0555));
  int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, images().c_str(), IN_MOVED_TO), 0);
  Process rmi({harness::Binary(), "rmi", "big"}, vars());
  struct pollfd p = {watch, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1) << "rmi never renamed the image: " << rmi.err();
  ::kill(rmi.pid(), SIGKILL);
  EXPECT_EQ(rmi.Wait(), 128 + SIGKILL);
  ::close(watch);

  std::vector<std::string> left = Entries(images());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(".rmi~")) << left[0];
  EXPECT_TRUE(Exists(images() + "/" + left[0] + "/rootfs/many")) << "rmi finished before it was killed";
  EXPECT_EQ(kestrune({"images"}).out, "");
  EXPECT_EQ(kestrune({"run", "--rm", "big", "true"}).err,
            "kestrune: no such image: big (load it with: kestrune load -i ARCHIVE --name big)\n");

  Outcome again = kestrune({"rmi", "other"});
  EXPECT_EQ(again.err, "kestrune: no such image: other\n");
  EXPECT_EQ(Entries(images()), std::vector<std::string>{});
}

// A load killed while it unpacks a layer, after it pooled the files of
// the one below, and a removal killed as it goes: the next run of the same
// command finishes, and once the images are gone nothing of them is left.
TEST_F(Fault, KilledLoadAndRmiLeaveNothingForEver) {
  std::vector<images::Entry> lower{images::Dir("lib")};
  for (int i = 0; i < 200; ++i) lower.push_back(images::File("lib/f" + std::to_string(i), std::to_string(i) + "\n"));
  images::Image image;
  image.layers = {images::OciLayer(lower), images::OciLayer({images::File("top", "top\n")}, images::Compress::Gzip)};
  const std::string layout = t_ / "layout";
  images::WriteOciLayout(layout, image);
  // Decompressors that tell they started, then wait for ever.
  const std::string stubs = t_ / "stubs";
  harness::Fifo started(t_ / "started");
  ASSERT_TRUE(harness::MakeDirs(stubs));
  for (const char* name : {"igzip", "pigz", "gzip"})
    harness::WriteFile(stubs + "/" + name, "#!/bin/sh\necho up > " + Q(started.path()) + "\nexec sleep 600\n", 0755);
  auto env = vars();
  env["PATH"] = harness::PathWith(stubs);
  {
    Process load({harness::Binary(), "load", "-i", "oci:" + layout, "--name", "x"}, env);
    ASSERT_EQ(started.ReadLine(), "up") << load.err();
    ::kill(load.pid(), SIGKILL);
    EXPECT_EQ(load.Wait(), 128 + SIGKILL);
  }
  const std::string area = home() + "/pool/" + std::to_string(::geteuid());
  EXPECT_FALSE(harness::Find(area + "/files", &harness::Node::file).empty()) << "nothing was pooled before the kill";
  Outcome again = kestrune({"load", "-i", "oci:" + layout, "--name", "x"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ReadFile(images() + "/x/rootfs/lib/f7"), "7\n");
  EXPECT_EQ(ReadFile(images() + "/x/rootfs/top"), "top\n");

  // A removal killed once the image has left the store.
  ASSERT_TRUE(emptyFiles(images() + "/x/rootfs/many", 30000));
  int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, images().c_str(), IN_MOVED_TO), 0);
  {
    Process rmi({harness::Binary(), "rmi", "x"}, vars());
    struct pollfd p = {watch, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "rmi never renamed the image: " << rmi.err();
    ::kill(rmi.pid(), SIGKILL);
    rmi.Wait();
  }
  ::close(watch);
  EXPECT_EQ(kestrune({"rmi", "x"}).err, "kestrune: no such image: x\n");
  EXPECT_EQ(Entries(images()), std::vector<std::string>{});
  EXPECT_EQ(harness::Find(area, [](const harness::Node& n) { return n.name() != "lock" && !n.dir(); }),
            std::vector<std::string>{})
      << harness::Tree(area);
  EXPECT_EQ(harness::Find(area + "/layers", [](const harness::Node& n) { return n.path != "."; }),
            std::vector<std::string>{});
}

}  // namespace
