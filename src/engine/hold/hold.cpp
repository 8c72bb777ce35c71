// The first and only program of a job step's sandbox (step.cpp): bwrap
// starts it once the sandbox is set up, and it keeps the sandbox's
// namespaces for the step's tasks to join until kestrune lets it go. It
// reports "S" on descriptor 6, closes every descriptor but its standard
// input, then reads that input, a pipe that kestrune holds, and exits once
// that pipe ends: when kestrune ends the sandbox, or dies.
//
// The tasks share its user namespace and can open what it holds through
// /proc: a descriptor of the host's tree left to it (one that bwrap bound
// from, say) would be a way out of the sandbox, so it keeps none.
//
// Built freestanding and static, like the start program: it needs nothing
// of the image and runs nothing of it. What differs between CPUs is in
// engine/freestanding.h.
#include "engine/freestanding.h"

namespace {

using freestanding::syscall3;

constexpr int statusFd = 6;
constexpr long eIntr = 4;

}  // namespace

extern "C" [[noreturn]] void holdMain(long* /*stack*/) {
  syscall3(freestanding::sysWrite, statusFd, reinterpret_cast<long>("S"), 1);
  if (syscall3(freestanding::sysCloseRange, 1, ~0U, 0) != 0)
    for (int fd = 1; fd < 1024; ++fd) syscall3(freestanding::sysClose, fd, 0, 0);
  char buffer[64];
  for (;;) {
    long n = syscall3(freestanding::sysRead, 0, reinterpret_cast<long>(buffer), sizeof buffer);
    if (n == 0 || (n < 0 && n != -eIntr)) break;
  }
  freestanding::exitGroup(0);
}

FREESTANDING_ENTRY(holdMain);
