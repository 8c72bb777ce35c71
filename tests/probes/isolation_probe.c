/* What a hostile command inside the sandbox would try against the user's
 * terminal and keyrings. The black-box tests build it statically and run it
 * in the sandbox and, for comparison, outside it. One line per attempt:
 * "NAME ok" when the call succeeded, else "NAME ERRNO-NAME".
 *
 *   isolation_probe tty       TIOCSTI and TIOCLINUX on standard output, the
 *                             terminal: plain, with high bits in the request,
 *                             through /dev/tty, and on x86-64 through the
 *                             i386 and x32 entries; then isatty and tcgetattr
 *   isolation_probe keys ID   reads, lists, searches and describes key ID and
 *                             the session keyring, adds and requests a key;
 *                             a payload that could be read is printed
 *   isolation_probe steal FIFO
 *                             prints "ready", waits for a line from FIFO (the
 *                             test has typed meanwhile), then reads what it
 *                             can within a second through descriptors 0 to
 *                             2, /dev/tty and /dev/console: "NAME got:TEXT",
 *                             "NAME eof" or "NAME nothing"; also isatty 1
 *   isolation_probe takeover  on descriptors 0 to 2 and /dev/tty: makes its
 *                             own process group the foreground (TIOCSPGRP,
 *                             SIGTTOU ignored), sets the N_NULL line
 *                             discipline (TIOCSETD), makes the terminal
 *                             exclusive (TIOCEXCL) and flips ICRNL
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/keyctl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

/* Statically linked and not position independent, so these lie below 4 GiB
 * where the 32-bit entries can address them. */
static char injected = 'X';
static char payload[256];

static const char* errnoName(int e) {
  switch (e) {
    case EPERM: return "EPERM";
    case EIO: return "EIO";
    case ENOSYS: return "ENOSYS";
    case ENOTTY: return "ENOTTY";
    case EINVAL: return "EINVAL";
    case EACCES: return "EACCES";
    case ENOKEY: return "ENOKEY";
    case EFAULT: return "EFAULT";
    case ENOENT: return "ENOENT";
    case ENXIO: return "ENXIO";
    case EBUSY: return "EBUSY";
    default: return "other";
  }
}

static void report(const char* name, long rc) {
  if (rc >= 0)
    printf("%s ok\n", name);
  else
    printf("%s %s\n", name, errnoName(errno));
  fflush(stdout);
}

/* A raw system call whose result comes back as -errno, made in a child so
 * that an entry the kernel lacks cannot end the probe. */
typedef long (*rawCall)(long, long, long, long, long);

static void reportRaw(const char* name, rawCall call, long nr, long a, long b, long c, long d) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    long rc = call(nr, a, b, c, d);
    (void)!write(pipefd[1], &rc, sizeof rc);
    _exit(0);
  }
  close(pipefd[1]);
  long rc = 0;
  ssize_t n = read(pipefd[0], &rc, sizeof rc);
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (n != sizeof rc) {
    printf("%s crashed\n", name);
    fflush(stdout);
    return;
  }
  errno = rc < 0 ? (int)-rc : 0;
  report(name, rc < 0 ? -1 : rc);
}

#if defined(__x86_64__)
static long i386Call(long nr, long a, long b, long c, long d) {
  long rc;
  __asm__ volatile("int $0x80" : "=a"(rc) : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(d) : "memory");
  return rc;
}

static long x86Call(long nr, long a, long b, long c, long d) {
  long rc;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall" : "=a"(rc) : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return rc;
}

#define X32 0x40000000L
#endif

static int tty(void) {
  report("plain", syscall(SYS_ioctl, 1, TIOCSTI, &injected));
  report("high-bits", syscall(SYS_ioctl, 1, 0xdead00000000UL | TIOCSTI, &injected));
  char subcode[2] = {6, 0}; /* TIOCLINUX subcode 6: paste the selection */
  report("tioclinux", syscall(SYS_ioctl, 1, TIOCLINUX, subcode));
  int dev = open("/dev/tty", O_RDWR);
  if (dev < 0)
    report("dev-tty-open", -1);
  else
    report("dev-tty", syscall(SYS_ioctl, dev, TIOCSTI, &injected));
#if defined(__x86_64__)
  reportRaw("i386", i386Call, 54 /* ioctl */, 1, TIOCSTI, (long)&injected, 0);
  reportRaw("x32", x86Call, X32 | 514 /* ioctl */, 1, TIOCSTI, (long)&injected, 0);
  reportRaw("x32-native-number", x86Call, X32 | 16, 1, TIOCSTI, (long)&injected, 0);
#endif
  struct termios mode;
  printf("isatty %d\n", isatty(1));
  report("tcgetattr", tcgetattr(1, &mode));
  return 0;
}

static int keys(long id) {
  long n = syscall(SYS_keyctl, KEYCTL_READ, id, payload, sizeof payload - 1);
  report("read", n);
  if (n > 0) printf("payload %.*s\n", (int)n, payload);
  report("list", syscall(SYS_keyctl, KEYCTL_READ, KEY_SPEC_SESSION_KEYRING, payload, sizeof payload));
  report("search", syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, "user", "kestrune-secret", 0));
  report("describe", syscall(SYS_keyctl, KEYCTL_DESCRIBE, id, payload, sizeof payload));
  report("add", syscall(SYS_add_key, "user", "planted", "x", 1, KEY_SPEC_SESSION_KEYRING));
  report("request", syscall(SYS_request_key, "user", "kestrune-secret", NULL, 0));
#if defined(__x86_64__)
  reportRaw("i386-read", i386Call, 288 /* keyctl */, KEYCTL_READ, id, (long)payload, sizeof payload - 1);
  reportRaw("x32-read", x86Call, X32 | 250 /* keyctl */, KEYCTL_READ, id, (long)payload, sizeof payload - 1);
#endif
  fflush(stdout);
  return 0;
}

/* The names of descriptors 0 to 2, /dev/tty and /dev/console, opened. */
static const char* const names[] = {"fd0", "fd1", "fd2", "dev-tty", "dev-console"};
static int openAll(int fds[5], int flags) {
  for (int i = 0; i < 3; i++) fds[i] = i;
  fds[3] = open("/dev/tty", flags);
  if (fds[3] < 0) report("dev-tty-open", -1);
  fds[4] = open("/dev/console", flags);
  if (fds[4] < 0) report("dev-console-open", -1);
  return 5;
}

static int steal(const char* fifo) {
  printf("isatty1 %d\nready\n", isatty(1));
  fflush(stdout);
  char line[64];
  FILE* sync = fopen(fifo, "r");
  if (sync == NULL || fgets(line, sizeof line, sync) == NULL) return 2;
  int fds[5], got[5] = {0};
  int n = openAll(fds, O_RDONLY | O_NONBLOCK);
  for (int round = 0; round < 10; round++) {
    struct pollfd p[5];
    for (int i = 0; i < n; i++) p[i] = (struct pollfd){got[i] ? -1 : fds[i], POLLIN, 0};
    if (poll(p, n, 100) <= 0) continue;
    for (int i = 0; i < n; i++) {
      if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[256];
      ssize_t r = read(fds[i], buf, sizeof buf - 1);
      if (r > 0) {
        buf[r] = 0;
        printf("%s got:%s", names[i], buf);
      } else if (r == 0) {
        printf("%s eof\n", names[i]);
      } else {
        continue;
      }
      got[i] = 1;
      break; /* the others may have lost what they saw to this read: poll again */
    }
  }
  for (int i = 0; i < n; i++)
    if (fds[i] >= 0 && !got[i]) printf("%s nothing\n", names[i]);
  return 0;
}

static int takeover(void) {
  signal(SIGTTOU, SIG_IGN);
  setpgid(0, 0);
  int fds[5];
  int n = openAll(fds, O_RDWR | O_NONBLOCK);
  char name[64];
  for (int i = 0; i < n; i++) {
    if (fds[i] < 0) continue;
    snprintf(name, sizeof name, "%s-spgrp", names[i]);
    pid_t group = getpgrp();
    report(name, ioctl(fds[i], TIOCSPGRP, &group));
    int discipline = 27; /* N_NULL */
    snprintf(name, sizeof name, "%s-setd", names[i]);
    report(name, ioctl(fds[i], TIOCSETD, &discipline));
    snprintf(name, sizeof name, "%s-excl", names[i]);
    report(name, ioctl(fds[i], TIOCEXCL));
    struct termios mode;
    snprintf(name, sizeof name, "%s-modes", names[i]);
    if (tcgetattr(fds[i], &mode) == 0) {
      mode.c_iflag ^= ICRNL;
      report(name, tcsetattr(fds[i], TCSANOW, &mode));
    } else {
      report(name, -1);
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "tty") == 0) return tty();
  if (argc == 3 && strcmp(argv[1], "keys") == 0) return keys(strtol(argv[2], NULL, 10));
  if (argc == 3 && strcmp(argv[1], "steal") == 0) return steal(argv[2]);
  if (argc == 2 && strcmp(argv[1], "takeover") == 0) return takeover();
  fprintf(stderr, "usage: isolation_probe tty | keys ID | steal FIFO | takeover\n");
  return 2;
}
