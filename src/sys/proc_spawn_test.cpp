#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "sys/fd.h"
#include "sys/fs.h"
#include "sys/proc.h"
#include "sys/text.h"

namespace sys {
namespace {

// Where each open descriptor of process `pid` leads, read from outside.
std::map<int, std::string> fdsOf(pid_t pid) {
  std::map<int, std::string> fds;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  auto entries = ReadDir(dir);
  if (!entries) return fds;
  for (const DirEntry& e : *entries) {
    char target[4096];
    ssize_t n = ::readlink((dir + "/" + e.name).c_str(), target, sizeof target);
    fds[std::stoi(e.name)] = n < 0 ? "?" : std::string(target, static_cast<size_t>(n));
  }
  return fds;
}

// The descriptors a child gets, as `ls` sees its own with output into a pipe;
// the directory it opens to list them is left out.
std::map<int, std::string> childFds(Stdio stdio = {}, const std::vector<Passed>& pass = {}) {
  Fd readEnd, writeEnd;
  if (!Pipe(&readEnd, &writeEnd)) return {};
  stdio.out = writeEnd.get();
  auto pid = Spawn({"ls", "-l", "/proc/self/fd/"}, stdio, pass);
  writeEnd.reset();
  if (!pid) return {{-1, pid.error().Message()}};
  std::string listing;
  char buf[4096];
  for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;) listing.append(buf, static_cast<size_t>(n));
  (void)Wait(*pid);
  std::map<int, std::string> fds;
  for (std::string_view line : Split(listing, '\n')) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string_view::npos) continue;
    std::string_view target = line.substr(arrow + 4);
    if (target.starts_with("/proc/")) continue;
    std::string_view head = line.substr(0, arrow);
    fds[std::stoi(std::string(head.substr(head.rfind(' ') + 1)))] = std::string(target);
  }
  return fds;
}

// Runs `body` with this process's descriptor `fd` closed, then restores it.
template <class F>
void withClosed(int fd, F body) {
  int saved = ::fcntl(fd, F_DUPFD_CLOEXEC, 100);
  ASSERT_GE(saved, 0);
  ::close(fd);
  body();
  ::dup2(saved, fd);
  ::close(saved);
}

TEST(Spawn, ChildGetsOnlyTheStandardStreamsWithInputTheNullDevice) {
  // A descriptor of ours that is not close-on-exec must still stay ours.
  Fd stray(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(stray);
  auto fds = childFds();
  EXPECT_EQ(fds.size(), 3U);
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_EQ(fds[2], fdsOf(::getpid())[2]);
  // With our standard input closed, the null device lands on 0 in our own
  // table; the child must still get it there.
  withClosed(0, [] {
    auto fds = childFds();
    EXPECT_EQ(fds.size(), 3U);
    EXPECT_EQ(fds[0], "/dev/null");
  });
}

TEST(Spawn, PassedDescriptorsArriveAtTheirNumbers) {
  // Each of 20 and 21 is the other's target, and a third stays at its own
  // number; all of them are close-on-exec here.
  Fd at20(::open("/etc/hostname", O_RDONLY | O_CLOEXEC)), at21(::open("/etc/passwd", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(at20 && at21);
  ASSERT_EQ(::dup3(at20.get(), 20, O_CLOEXEC), 20);
  ASSERT_EQ(::dup3(at21.get(), 21, O_CLOEXEC), 21);
  at20.reset(20);
  at21.reset(21);
  Fd own(::open("/etc/group", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(own);
  Fd err(::open("/dev/zero", O_WRONLY | O_CLOEXEC));
  auto fds = childFds(Stdio{-1, -1, err.get()}, {{20, 21}, {21, 20}, {own.get(), own.get()}});
  EXPECT_EQ(fds.size(), 6U);
  EXPECT_EQ(fds[2], "/dev/zero");
  EXPECT_EQ(fds[20], "/etc/passwd");
  EXPECT_EQ(fds[21], "/etc/hostname");
  EXPECT_EQ(fds[own.get()], "/etc/group");
  // Ours are where they were, still close-on-exec.
  EXPECT_EQ(fdsOf(::getpid())[20], "/etc/hostname");
  EXPECT_EQ(::fcntl(20, F_GETFD), FD_CLOEXEC);
}

TEST(Spawn, ChildStartsWithEmptyMaskAndKeepsIgnoredSignals) {
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &saved), 0);
  auto oldTerm = ::signal(SIGTERM, [](int) {});
  auto oldHup = ::signal(SIGHUP, SIG_IGN);
  auto got = RunCombined({"cat", "/proc/self/status"});
  ::signal(SIGHUP, oldHup);
  ::signal(SIGTERM, oldTerm);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  EXPECT_FALSE(got.error);
  // Nothing blocked, no handler, SIGHUP (bit 0) still ignored, whatever else
  // the caller of the test ignores.
  EXPECT_NE(got.output.find("SigBlk:\t0000000000000000\n"), std::string::npos) << got.output;
  EXPECT_NE(got.output.find("SigCgt:\t0000000000000000\n"), std::string::npos) << got.output;
  size_t ignored = got.output.find("SigIgn:\t");
  ASSERT_NE(ignored, std::string::npos) << got.output;
  EXPECT_EQ(std::stoull(got.output.substr(ignored + 8, 16), nullptr, 16) & 1U, 1U) << got.output;
}

// A child in a session of its own leads it, without a controlling terminal.
TEST(Spawn, NewSession) {
  for (Session session : {Session::Ours, Session::New}) {
    Fd readEnd, writeEnd;
    ASSERT_TRUE(Pipe(&readEnd, &writeEnd));
    auto pid = Spawn({"/bin/sh", "-c", "cut -d' ' -f6,7 /proc/$$/stat"}, Stdio{-1, writeEnd.get(), -1}, {}, session);
    ASSERT_TRUE(pid) << pid.error().Message();
    writeEnd.reset();
    char buf[64];
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    ASSERT_TRUE(Wait(*pid));
    std::vector<std::string_view> fields = Fields(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
    ASSERT_EQ(fields.size(), 2U);
    if (session == Session::New) {
      EXPECT_EQ(fields[0], std::to_string(*pid)) << "the session's leader";
      EXPECT_EQ(fields[1], "0") << "a controlling terminal";
    } else {
      EXPECT_EQ(fields[0], std::to_string(::getsid(0)));
    }
  }
}

TEST(Spawn, ChildDiesWithItsParent) {
  // An intermediate process spawns a long sleep, tells us its pid, and is
  // killed; the sleep must end with it.
  Fd readEnd, writeEnd;
  ASSERT_TRUE(Pipe(&readEnd, &writeEnd));
  pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    auto pid = Spawn({"sleep", "1000"});
    pid_t sent = pid ? *pid : -1;
    (void)!::write(writeEnd.get(), &sent, sizeof sent);
    ::pause();
    _exit(0);
  }
  writeEnd.reset();
  pid_t sleeper = -1;
  ASSERT_EQ(::read(readEnd.get(), &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
  ASSERT_GT(sleeper, 0);
  Fd watch(static_cast<int>(::syscall(SYS_pidfd_open, sleeper, 0)));
  ASSERT_TRUE(watch);
  ::kill(middle, SIGKILL);
  ASSERT_TRUE(Wait(middle));
  struct pollfd pfd = {watch.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 10000), 1) << "sleep outlived its parent";
  if (pfd.revents == 0) ::kill(sleeper, SIGKILL);
}

TEST(Spawn, FailuresKeepTheirPrintedForms) {
  auto badFd = Spawn({"/bin/true"}, Stdio{-1, 999, -1});
  ASSERT_FALSE(badFd);
  EXPECT_EQ(badFd.error().Message(), "fork/exec /bin/true: bad file descriptor");
  auto dir = Spawn({"/tmp"});
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "fork/exec /tmp: permission denied");
}

}  // namespace
}  // namespace sys
