// Times commands by alternating them invocation by invocation: every round
// runs each command once, in an order of its own drawn at random, so that
// the drift of a busy host (another job starting, the CPU's clock changing)
// falls on all of them alike, and each command follows each other one about
// equally often: what a run leaves to the kernel to tidy up after it ends
// (a sandbox's namespaces) then weighs on all alike too. Each time
// is the wall time from just before posix_spawnp to just after waitpid; the
// commands get /dev/null as standard input, output and error, and no shell
// in between.
//
//   alternate OUT ROUNDS WARMUP N1 ARGV1... N2 ARGV2...
//
// Ni is the number of words of command i. WARMUP rounds run first and are
// not counted. OUT gets one line per command: the times of its runs, in
// nanoseconds, in the order they ran. A command that fails stops the run.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

static long long now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char **argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: alternate OUT ROUNDS WARMUP N1 ARGV1... [N2 ARGV2...]\n");
    return 2;
  }
  const char *out = argv[1];
  long rounds = atol(argv[2]), warmup = atol(argv[3]);
  char **cmds[64];
  int n = 0;
  for (int i = 4; i < argc && n < 64;) {
    int words = atoi(argv[i]);
    if (words < 1 || i + 1 + words > argc) {
      fprintf(stderr, "alternate: command %d: bad word count\n", n + 1);
      return 2;
    }
    cmds[n] = calloc((size_t)words + 1, sizeof(char *));
    memcpy(cmds[n], argv + i + 1, (size_t)words * sizeof(char *));
    ++n;
    i += 1 + words;
  }
  long long *times = calloc((size_t)(n * rounds), sizeof(long long));
  posix_spawn_file_actions_t io;
  posix_spawn_file_actions_init(&io);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&io, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
  int order[64];
  for (int k = 0; k < n; ++k) order[k] = k;
  unsigned long long seed = 0x9e3779b97f4a7c15ULL;  // the same orders in every run
  for (long r = -warmup; r < rounds; ++r) {
    for (int k = n - 1; k > 0; --k) {
      seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
      int j = (int)(seed % (unsigned long long)(k + 1)), t = order[k];
      order[k] = order[j], order[j] = t;
    }
    for (int k = 0; k < n; ++k) {
      int c = order[k];
      long long start = now();
      pid_t pid;
      int status;
      if (posix_spawnp(&pid, cmds[c][0], &io, NULL, cmds[c], environ) != 0) {
        fprintf(stderr, "alternate: cannot start %s\n", cmds[c][0]);
        return 1;
      }
      while (waitpid(pid, &status, 0) < 0) {
      }
      long long took = now() - start;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "alternate: %s failed (status 0x%x)\n", cmds[c][0], status);
        return 1;
      }
      if (r >= 0) times[c * rounds + r] = took;
    }
  }
  FILE *f = fopen(out, "w");
  if (!f) {
    perror(out);
    return 1;
  }
  for (int c = 0; c < n; ++c) {
    for (long r = 0; r < rounds; ++r) fprintf(f, r ? " %lld" : "%lld", times[c * rounds + r]);
    fputc('\n', f);
  }
  return fclose(f) == 0 ? 0 : 1;
}
