// What the sandbox's freestanding programs (start/start.cpp, hold/hold.cpp)
// need of the CPU: the numbers of the few system calls they make, how one
// is made, and the entry point the kernel starts them at. They are built
// without the C library or start files (cmake/start.cmake), so this is all
// they have; one block per CPU. Both CPUs number the errors and fcntl's
// commands alike; aarch64 has no dup2, so the programs use dup3.
#pragma once

namespace freestanding {

#if defined(__x86_64__)

constexpr long sysRead = 0, sysWrite = 1, sysClose = 3, sysDup3 = 292, sysExecve = 59, sysFcntl = 72,
               sysExitGroup = 231, sysCloseRange = 436;

inline long syscall3(long n, long a, long b, long c) {
  long r;
  asm volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return r;
}

// _start: calls MAIN(long* stack), the stack holding argc, argv and the
// environment as the kernel left them.
#define FREESTANDING_ENTRY(MAIN) \
  asm(".globl _start\n"          \
      "_start:\n"                \
      "  xor %ebp, %ebp\n"       \
      "  mov %rsp, %rdi\n"       \
      "  and $-16, %rsp\n"       \
      "  call " #MAIN            \
      "\n"                       \
      "  hlt\n")

#elif defined(__aarch64__)

constexpr long sysRead = 63, sysWrite = 64, sysClose = 57, sysDup3 = 24, sysExecve = 221, sysFcntl = 25,
               sysExitGroup = 94, sysCloseRange = 436;

inline long syscall3(long n, long a, long b, long c) {
  register long x8 asm("x8") = n;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  asm volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
  return x0;
}

// The kernel leaves the stack aligned to 16 bytes here, as calls want it.
#define FREESTANDING_ENTRY(MAIN) \
  asm(".globl _start\n"          \
      "_start:\n"                \
      "  mov x29, #0\n"          \
      "  mov x30, #0\n"          \
      "  mov x0, sp\n"           \
      "  bl " #MAIN              \
      "\n"                       \
      "  brk #0\n")

#else
#error "the sandbox's freestanding programs know x86-64 and aarch64: add this CPU to src/engine/freestanding.h"
#endif

[[noreturn]] inline void exitGroup(int status) {
  syscall3(sysExitGroup, status, 0, 0);
  __builtin_unreachable();
}

}  // namespace freestanding
