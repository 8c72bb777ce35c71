/*
 * Installs the sandbox's system-call filter in a real process and observes what the kernel then
 * refuses. A forked child makes a fixed series of calls on a pseudo-terminal and on the keyrings,
 * and sends the outcomes back through a pipe. The test compares the letters by position, so the
 * calls and the expected string must keep the same order.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/keyctl.h>
#include <linux/seccomp.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "engine/internal.h"

namespace engine {
namespace {

// Loads the filter in a child and reports, one letter per call, how each
// call went: "P" for EPERM, "o" for success, "e" for any other error.
std::string underFilter() {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "no pty";
  int report[2];
  if (::pipe(report) != 0) return "no pipe";
  // A seccomp filter cannot be taken off again, so it goes into a child and the test process stays
  // unfiltered.
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string_view program = seccompFilter();
    sock_fprog prog{static_cast<unsigned short>(program.size() / sizeof(sock_filter)),
                    reinterpret_cast<sock_filter*>(const_cast<char*>(program.data()))};
    // Without no_new_privs, the kernel accepts a filter only from a process with CAP_SYS_ADMIN.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      _exit(2);
    char c = 'x';
    auto outcome = [](long r) { return r >= 0 ? 'o' : errno == EPERM ? 'P' : 'e'; };
    std::string letters;
    letters += outcome(::syscall(SYS_ioctl, slave, TIOCSTI, &c));
    // A filter that compared all 64 bits of the request would let this call through.
    letters += outcome(::syscall(SYS_ioctl, slave, 0xdead00000000UL | TIOCSTI, &c));  // the kernel ignores these bits
    letters += outcome(::syscall(SYS_ioctl, slave, TIOCLINUX, &c));
    int discipline = 27;  // N_NULL
    letters += outcome(::syscall(SYS_ioctl, slave, TIOCSETD, &discipline));
    letters += outcome(::syscall(SYS_ioctl, slave, TIOCEXCL));
    letters += outcome(::syscall(SYS_ioctl, slave, TIOCCONS));
    letters += outcome(::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0));
    letters += outcome(::syscall(SYS_add_key, "user", "k", "v", 1, KEY_SPEC_SESSION_KEYRING));
    letters += outcome(::syscall(SYS_request_key, "user", "k", nullptr, 0));
    // Other requests, and other calls, pass.
    struct termios mode {};
    letters += outcome(::syscall(SYS_ioctl, slave, TCGETS, &mode));
    letters += outcome(::syscall(SYS_ioctl, slave, TIOCNXCL));
    letters += outcome(::syscall(SYS_getpid));
    (void)!::write(report[1], letters.data(), letters.size());
    _exit(0);
  }
  ::close(report[1]);
  char buf[64];
  // With the parent's write end closed, a child that dies before writing gives end of file here
  // instead of a hang; exit code 2 then reads "child status 512".
  ssize_t n = ::read(report[0], buf, sizeof buf);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(report[0]);
  ::close(master);
  ::close(slave);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "child status " + std::to_string(status);
}

TEST(Filter, RefusesTerminalInjectionLineDisciplineExclusionAndKeyringsOnly) {
  ASSERT_EQ(seccompFilter().size() % sizeof(sock_filter), 0U);
  // Nine refusals, then TCGETS, TIOCNXCL and getpid succeed.
  EXPECT_EQ(underFilter(), "PPPPPPPPPooo");
}

}  // namespace
}  // namespace engine
