/*
 * Checks the sandbox's system-call filter in two ways, both on the bytes that seccompFilter()
 * returns. One test installs the filter in a forked child, makes real calls there and reads the
 * outcomes back through a pipe as a string of letters. The other runs the program through a small
 * BPF interpreter over made-up seccomp_data, so it can ask about architectures and call numbers
 * without making such calls. The first shows that the kernel accepts and applies the filter; the
 * second covers each ABI in the table.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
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
#include <cstring>
#include <string>
#include <vector>

#include "engine/internal.h"

namespace engine {
namespace {

// Loads the filter in a child and reports, one letter per call, how each
// call went: "P" for EPERM, "o" for success, "e" for any other error.
std::string underFilter() {
  // A fresh pseudo-terminal takes the ioctls, so a request that the filter lets through acts on it
  // and not on the terminal the tests run in.
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "no pty";
  int report[2];
  if (::pipe(report) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string_view program = seccompFilter();
    // The length counts instructions, not bytes. sock_fprog has a non-const pointer, hence the
    // const_cast; the kernel only reads the program.
    sock_fprog prog{static_cast<unsigned short>(program.size() / sizeof(sock_filter)),
                    reinterpret_cast<sock_filter*>(const_cast<char*>(program.data()))};
    // The order matters: without no_new_privs, the kernel refuses a filter from a process that
    // lacks CAP_SYS_ADMIN. Exit code 2 reaches the parent as "child status 512", the raw wait
    // status.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      _exit(2);
    char c = 'x';
    auto outcome = [](long r) { return r >= 0 ? 'o' : errno == EPERM ? 'P' : 'e'; };
    std::string letters;
    letters += outcome(::syscall(SYS_ioctl, slave, TIOCSTI, &c));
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
    // _exit leaves without running the exit handlers or flushing the stdio buffers that the fork
    // copied from the test process.
    _exit(0);
  }
  ::close(report[1]);
  char buf[64];
  // With the parent's write end closed, a child that ends before writing gives end of file here
  // instead of a read that blocks forever. The twelve letters come from one write far below
  // PIPE_BUF, so one read gets them whole.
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
  // The letters stand in call order: six terminal ioctls and three keyring calls refused, then
  // TCGETS, TIOCNXCL and getpid let through.
  EXPECT_EQ(underFilter(), "PPPPPPPPPooo");
}

// The filter's verdict on one system call, as the kernel reaches it: the
// classic BPF program run over the call's seccomp_data. Knows the
// instructions a seccomp filter may hold; any other fails the test.
uint32_t broken(const std::string& why) {
  ADD_FAILURE() << why;
  // Zero equals none of the verdicts the tests expect, so the caller's comparison fails as well.
  return 0;
}

uint32_t verdict(std::string_view program, const seccomp_data& call) {
  // Copied into a vector because a string_view of bytes promises no alignment for sock_filter.
  std::vector<sock_filter> code(program.size() / sizeof(sock_filter));
  std::memcpy(code.data(), program.data(), code.size() * sizeof(sock_filter));
  uint32_t a = 0, x = 0, mem[BPF_MEMWORDS] = {};
  // Jump offsets count from the next instruction, which the loop's ++pc supplies: a jump of 2 at
  // pc 3 sets pc to 5 and goes on at 6. A jump past the end leaves the loop and is reported below.
  for (size_t pc = 0; pc < code.size(); ++pc) {
    const sock_filter& f = code[pc];
    const uint32_t operand = BPF_SRC(f.code) == BPF_X ? x : f.k;
    switch (f.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        // seccomp_data is 64 bytes and is loaded in aligned 32-bit words, so 60 is the last valid
        // offset.
        if (f.k % 4 != 0 || f.k + 4 > sizeof call) return broken("a load at " + std::to_string(f.k));
        std::memcpy(&a, reinterpret_cast<const char*>(&call) + f.k, 4);
        continue;
      case BPF_LD | BPF_IMM: a = f.k; continue;
      case BPF_LDX | BPF_IMM: x = f.k; continue;
      case BPF_LD | BPF_MEM: a = mem[f.k % BPF_MEMWORDS]; continue;
      case BPF_LDX | BPF_MEM: x = mem[f.k % BPF_MEMWORDS]; continue;
      case BPF_ST: mem[f.k % BPF_MEMWORDS] = a; continue;
      case BPF_STX: mem[f.k % BPF_MEMWORDS] = x; continue;
      case BPF_MISC | BPF_TAX: x = a; continue;
      case BPF_MISC | BPF_TXA: a = x; continue;
      case BPF_ALU | BPF_AND | BPF_K:
      case BPF_ALU | BPF_AND | BPF_X: a &= operand; continue;
      case BPF_ALU | BPF_OR | BPF_K:
      case BPF_ALU | BPF_OR | BPF_X: a |= operand; continue;
      case BPF_ALU | BPF_ADD | BPF_K:
      case BPF_ALU | BPF_ADD | BPF_X: a += operand; continue;
      case BPF_ALU | BPF_SUB | BPF_K:
      case BPF_ALU | BPF_SUB | BPF_X: a -= operand; continue;
      case BPF_JMP | BPF_JA: pc += f.k; continue;
      case BPF_JMP | BPF_JEQ | BPF_K:
      case BPF_JMP | BPF_JEQ | BPF_X: pc += a == operand ? f.jt : f.jf; continue;
      case BPF_JMP | BPF_JGT | BPF_K:
      case BPF_JMP | BPF_JGT | BPF_X: pc += a > operand ? f.jt : f.jf; continue;
      case BPF_JMP | BPF_JGE | BPF_K:
      case BPF_JMP | BPF_JGE | BPF_X: pc += a >= operand ? f.jt : f.jf; continue;
      case BPF_JMP | BPF_JSET | BPF_K:
      case BPF_JMP | BPF_JSET | BPF_X: pc += (a & operand) != 0 ? f.jt : f.jf; continue;
      case BPF_RET | BPF_K: return f.k;
      case BPF_RET | BPF_A: return a;
      default: return broken("instruction " + std::to_string(f.code) + " at " + std::to_string(pc));
    }
  }
  return broken("the program ends without a verdict");
}

// The ABIs the CPU runs, each with its numbers of the calls below: the C
// library's for the native one, the kernel's tables for the others (x32's
// with the bit that tells them from x86-64's).
struct Abi {
  const char* name;
  uint32_t arch;
  int ioctl, keyctl, addKey, requestKey, getpid;
};

#if defined(__x86_64__)
constexpr uint32_t nativeArch = AUDIT_ARCH_X86_64, foreignArch = AUDIT_ARCH_AARCH64;
// x32 shares AUDIT_ARCH_X86_64 with the native ABI, so only this bit in the call number tells them
// apart.
constexpr int x32 = 0x40000000;
const Abi abis[] = {
    {"x86-64", AUDIT_ARCH_X86_64, SYS_ioctl, SYS_keyctl, SYS_add_key, SYS_request_key, SYS_getpid},
    {"i386", AUDIT_ARCH_I386, 54, 288, 286, 287, 20},
    {"x32", AUDIT_ARCH_X86_64, x32 | 514, x32 | 250, x32 | 248, x32 | 249, x32 | 39},
};
#elif defined(__aarch64__)
constexpr uint32_t nativeArch = AUDIT_ARCH_AARCH64, foreignArch = AUDIT_ARCH_X86_64;
const Abi abis[] = {
    {"aarch64", AUDIT_ARCH_AARCH64, SYS_ioctl, SYS_keyctl, SYS_add_key, SYS_request_key, SYS_getpid},
    {"arm", AUDIT_ARCH_ARM, 54, 311, 309, 310, 20},
};
#endif

// Every ABI the CPU runs is filtered alike, whichever CPU the filter was
// generated on; a call of any other ABI ends the process.
TEST(FilterProgram, DecidesEveryAbiOfTheCpuAlikeAndEndsOthers) {
  std::string_view program = seccompFilter();
  ASSERT_EQ(program.size() % sizeof(sock_filter), 0U);
  const uint32_t refused = SECCOMP_RET_ERRNO | EPERM;
  // An ioctl's request is its second argument, hence args[1]; the other arguments stay zero.
  auto call = [](uint32_t arch, int nr, uint64_t arg1 = 0) {
    seccomp_data d{};
    d.arch = arch;
    d.nr = nr;
    d.args[1] = arg1;
    return d;
  };
  for (const Abi& abi : abis) {
    SCOPED_TRACE(abi.name);
    for (uint64_t request : {TIOCSTI, TIOCLINUX, TIOCSETD, TIOCEXCL, TIOCCONS}) {
      EXPECT_EQ(verdict(program, call(abi.arch, abi.ioctl, request)), refused) << request;
      // On these little-endian CPUs the request's low half lies at offset 24 and 0xdead at 28; a
      // filter that compared both halves would miss this call.
      EXPECT_EQ(verdict(program, call(abi.arch, abi.ioctl, 0xdead00000000UL | request)), refused) << request;
    }
    for (int nr : {abi.keyctl, abi.addKey, abi.requestKey}) EXPECT_EQ(verdict(program, call(abi.arch, nr)), refused);
    EXPECT_EQ(verdict(program, call(abi.arch, abi.ioctl, TCGETS)), SECCOMP_RET_ALLOW);
    EXPECT_EQ(verdict(program, call(abi.arch, abi.ioctl, TIOCNXCL)), SECCOMP_RET_ALLOW);
    EXPECT_EQ(verdict(program, call(abi.arch, abi.getpid)), SECCOMP_RET_ALLOW);
  }
  EXPECT_EQ(verdict(program, call(nativeArch, SYS_getpid)), SECCOMP_RET_ALLOW);
  EXPECT_EQ(verdict(program, call(foreignArch, SYS_getpid)), SECCOMP_RET_KILL_PROCESS);
}

}  // namespace
}  // namespace engine
