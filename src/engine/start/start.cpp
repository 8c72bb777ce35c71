// The sandbox's first program: bwrap starts it in place of the command, once
// the sandbox is set up, and it starts the command itself. It hands the
// command the caller's standard error (bwrap's own goes to kestrune, which
// shows bwrap's complaints in its own words) and tells kestrune, through a
// pipe, that the sandbox was set up, and why the command could not be
// started if it could not.
//
// Built freestanding and static (no C library, no start files): it runs in
// whatever image the user chose, and kestrune hands it to bwrap as a
// descriptor, so it needs nothing of the image. Only system calls that the
// sandbox's filter admits are made.
//
// Descriptors, as launch.cpp passes them: 4 this program, 5 the caller's
// standard error, 6 the status pipe. The status pipe gets "S" once this
// program runs and, if the command cannot be started, "E" and the errno as
// four bytes (host order); a successful start closes it unwritten.
//
// What differs between CPUs is in engine/freestanding.h.

#include "engine/freestanding.h"

namespace {

using freestanding::exitGroup;
using freestanding::syscall3;
using freestanding::sysClose;
using freestanding::sysDup3;
using freestanding::sysExecve;
using freestanding::sysFcntl;
using freestanding::sysWrite;

constexpr int selfFd = 4;
constexpr int stderrFd = 5;
constexpr int statusFd = 6;

constexpr long fSetfd = 2, fdCloexec = 1;
constexpr int eNoent = 2, eNoexec = 8, eAcces = 13, eNodev = 19, eNotdir = 20, eInval = 22, eNametoolong = 36,
              eStale = 116, eTimedout = 110, eHostunreach = 113;

// The errno of a failed execve, which returns only when it fails.
int execve(const char* path, char* const* argv, char* const* envp) {
  return static_cast<int>(
      -syscall3(sysExecve, reinterpret_cast<long>(path), reinterpret_cast<long>(argv), reinterpret_cast<long>(envp)));
}

unsigned long length(const char* s) {
  unsigned long n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

bool hasSlash(const char* s) {
  for (; *s != '\0'; ++s)
    if (*s == '/') return true;
  return false;
}

// The value of PATH in the command's environment, or null.
const char* pathOf(char* const* envp) {
  for (; *envp != nullptr; ++envp) {
    const char* e = *envp;
    if (e[0] == 'P' && e[1] == 'A' && e[2] == 'T' && e[3] == 'H' && e[4] == '=') return e + 5;
  }
  return nullptr;
}

// execve, and for a file the kernel cannot run, the shell on it, as the C
// library's execvp does.
int execOne(const char* path, char* const* argv, char* const* envp) {
  int err = execve(path, argv, envp);
  if (err != eNoexec) return err;
  unsigned long argc = 0;
  while (argv[argc] != nullptr) ++argc;
  auto** shell = static_cast<char**>(__builtin_alloca((argc + 2) * sizeof(char*)));
  shell[0] = const_cast<char*>("/bin/sh");
  shell[1] = const_cast<char*>(path);
  for (unsigned long i = 1; i <= argc; ++i) shell[i + 1] = argv[i];
  execve("/bin/sh", shell, envp);
  return eNoexec;
}

// The command as the C library's execvp finds it: a name with "/" as it
// is, else each element of PATH in turn (an empty one is the current
// directory), going on past missing and unreadable places. Returns the errno
// that ends the search.
int execSearch(char* const* argv, char* const* envp) {
  const char* file = argv[0];
  if (file[0] == '\0') return eNoent;
  if (hasSlash(file)) return execOne(file, argv, envp);
  const char* path = pathOf(envp);
  if (path == nullptr) path = "/bin:/usr/bin";
  const unsigned long fileLength = length(file);
  if (fileLength > 255) return eNametoolong;
  char buffer[4096 + 256 + 2];
  bool denied = false;
  for (const char* p = path;;) {
    const char* end = p;
    while (*end != '\0' && *end != ':') ++end;
    const auto dirLength = static_cast<unsigned long>(end - p);
    if (dirLength <= 4096) {
      unsigned long n = 0;
      for (; n < dirLength; ++n) buffer[n] = p[n];
      if (n > 0) buffer[n++] = '/';
      for (unsigned long i = 0; i <= fileLength; ++i) buffer[n + i] = file[i];
      switch (int err = execOne(buffer, argv, envp)) {
        case eAcces: denied = true; break;
        case eNoent:
        case eNotdir:
        case eStale:
        case eNodev:
        case eHostunreach:
        case eTimedout: break;
        default: return err;
      }
    }
    if (*end == '\0') break;
    p = end + 1;
  }
  return denied ? eAcces : eNoent;
}

}  // namespace

extern "C" [[noreturn]] void startMain(long* sp) {
  const long argc = sp[0];
  auto** argv = reinterpret_cast<char**>(sp + 1);
  char** envp = argv + argc + 1;

  syscall3(sysFcntl, statusFd, fSetfd, fdCloexec);
  syscall3(sysWrite, statusFd, reinterpret_cast<long>("S"), 1);
  syscall3(sysDup3, stderrFd, 2, 0);
  syscall3(sysClose, stderrFd, 0, 0);
  syscall3(sysClose, selfFd, 0, 0);

  const int err = argc < 2 ? eInval : execSearch(argv + 1, envp);
  char record[5] = {'E'};
  __builtin_memcpy(record + 1, &err, sizeof err);
  syscall3(sysWrite, statusFd, reinterpret_cast<long>(record), sizeof record);
  exitGroup(err == eNoent ? 127 : 126);
}

// The kernel starts here with argc, argv and the environment on the stack.
FREESTANDING_ENTRY(startMain);
