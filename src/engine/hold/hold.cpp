// The first and only program of a job step's sandbox (step.cpp): bwrap
// starts it once the sandbox is set up, and it keeps the sandbox's
// namespaces for the step's tasks to join until kestrune lets it go. It
// reports "S" on descriptor 6 and closes it, then reads its standard input,
// a pipe that kestrune holds, and exits once that pipe ends: when kestrune
// ends the sandbox, or dies.
//
// Built freestanding and static, like the start program: it needs nothing
// of the image and runs nothing of it.
#if !defined(__x86_64__)
#error "the step sandbox's holder is written for x86-64"
#endif

namespace {

constexpr int statusFd = 6;
constexpr long sysRead = 0, sysWrite = 1, sysClose = 3, sysExitGroup = 231;
constexpr long eIntr = 4;

long syscall3(long n, long a, long b, long c) {
  long r;
  asm volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return r;
}

}  // namespace

extern "C" [[noreturn]] void holdMain() {
  syscall3(sysWrite, statusFd, reinterpret_cast<long>("S"), 1);
  syscall3(sysClose, statusFd, 0, 0);
  char buffer[64];
  for (;;) {
    long n = syscall3(sysRead, 0, reinterpret_cast<long>(buffer), sizeof buffer);
    if (n == 0 || (n < 0 && n != -eIntr)) break;
  }
  syscall3(sysExitGroup, 0, 0, 0);
  __builtin_unreachable();
}

asm(".globl _start\n"
    "_start:\n"
    "  xor %ebp, %ebp\n"
    "  and $-16, %rsp\n"
    "  call holdMain\n"
    "  hlt\n");
