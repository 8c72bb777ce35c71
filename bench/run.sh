#!/usr/bin/env bash
# What `kestrune run` adds to bwrap: `kestrune run --rm demo /bin/true`
# against bwrap started with the very vector kestrune would use, on the same
# busybox image. The baseline that counts is the floor of any launcher that
# must start bwrap and wait for it: a tiny static program that does nothing
# but posix_spawn and waitpid around that vector (built here). The baselines
# run the vector without the sandbox's system-call filter, so what the filter
# costs counts against kestrune. The commands alternate invocation by
# invocation (bench/alternate.c) so that drift of the host affects all
# alike; the median times are compared (targets: the default build within
# 1.15 of the floor, the static build (make static) within 1.12), and the
# ten blocks of consecutive rounds show the spread. Bare bwrap is shown for
# reference. The floor handing bwrap the filter as kestrune does splits
# kestrune's distance from the floor into what attaching the filter costs
# and kestrune's own cost; kestrune is held to the same targets against it. A run of the same image with a
# configuration (config.json, read and applied at every run) is compared
# with the run without (target: within 1.01). Also the peak resident memory of kestrune itself during a run
# (target: under 4 MiB), read from its VmHWM while the sandbox is still
# running.
#
#   bench/run.sh             (KESTRUNE and KESTRUNE_STATIC name the binaries;
#                             default build/kestrune and build-static/kestrune)
#   RUN_BENCH_ROUNDS=500 bench/run.sh   fewer rounds (default 2000) for a quick look
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bin=$(bench_kestrune)
bench_deps
bwrap=$(command -v bwrap) || { echo "bench/run.sh needs bwrap" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export KESTRUNE_HOME=$work/store
rootfs=$KESTRUNE_HOME/images/demo/rootfs
"$here/../scripts/busybox-rootfs.sh" "$rootfs"
echo '{}' >"$KESTRUNE_HOME/images/demo/image.json"
# /bin/true of the image is a busybox applet.
[ -e "$rootfs/bin/true" ] || { echo "the busybox image has no /bin/true" >&2; exit 1; }

# The vector, as kestrune hands it over, caught by a stand-in for bwrap.
mkdir "$work/catch"
cat >"$work/catch/bwrap" <<CATCH
#!/bin/sh
for a; do printf '%s\n' "\$a"; done >"$work/vector"
cat <&3 >"$work/filter"
printf S >&6
CATCH
chmod 755 "$work/catch/bwrap"
PATH="$work/catch:$PATH" "$bin" run --rm demo /bin/true
# The filter's entries ("--seccomp" and its descriptor) are left out: the
# baselines have no filter to hand over. So is kestrune's start program (the
# word after "--"), which they have no descriptor for: bwrap runs the command
# itself, and what the start program costs counts against kestrune.
# kestrune hands bwrap the image's root as an open directory
# ("--ro-bind-fd N /"): the floor launchers open it for each run as any
# launcher must, on the same descriptor; bare bwrap, shown for reference,
# binds it by name.
bare=("$bwrap")
vector=("$bwrap")
root_fd=-1
skip=0
while IFS= read -r a; do
  if [ $skip -eq 1 ]; then skip=0; elif [ "$a" = --seccomp ]; then skip=1; elif [ "$a" = /proc/self/fd/4 ]; then :; else vector+=("$a"); fi
done <"$work/vector"
for ((i = 1; i < ${#vector[@]}; i++)); do
  if [ "${vector[i]}" = --ro-bind-fd ] && [ "${vector[i + 2]}" = / ]; then
    root_fd=${vector[i + 1]}
    bare+=(--ro-bind "$rootfs" /)
    ((i += 2))
  else
    bare+=("${vector[i]}")
  fi
done
cat >"$work/floor.c" <<'FLOOR'
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
extern char **environ;
// floor ROOT_FD ROOT BWRAP ARG...: ROOT opened on ROOT_FD for bwrap, unless it is -1.
int main(int argc, char **argv) {
  pid_t pid;
  int status, fd = argc > 1 ? atoi(argv[1]) : -1;
  posix_spawn_file_actions_t io;
  posix_spawn_file_actions_init(&io);
  if (fd >= 0) posix_spawn_file_actions_addopen(&io, fd, argv[2], O_RDONLY | O_DIRECTORY, 0);
  if (argc < 4 || posix_spawn(&pid, argv[3], &io, 0, argv + 3, environ) != 0) return 127;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}
FLOOR
gcc -O2 -static -o "$work/floor" "$work/floor.c"
floor=("$work/floor" "$root_fd" "$rootfs" "${vector[@]}")
# For reference, the same floor handing bwrap the filter as kestrune does
# (the bytes kestrune passed, on descriptor 3): what is left between it and
# kestrune is kestrune's own cost, what is left between it and the floor is
# what bwrap and the kernel take to attach the filter.
python3 - "$work/filter" >"$work/filter.inc" <<'INC'
import sys
print(",".join(str(b) for b in open(sys.argv[1], "rb").read()))
INC
cat >"$work/floor-filter.c" <<'FLOOR'
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
static const unsigned char filter[] = {
#include "filter.inc"
};
// floor-filter ROOT_FD ROOT BWRAP ARG..., as floor.
int main(int argc, char **argv) {
  pid_t pid;
  int status, p[2], fd = argc > 1 ? atoi(argv[1]) : -1;
  posix_spawn_file_actions_t io;
  if (argc < 4 || pipe(p) != 0 || write(p[1], filter, sizeof filter) != sizeof filter) return 127;
  close(p[1]);
  posix_spawn_file_actions_init(&io);
  posix_spawn_file_actions_adddup2(&io, p[0], 3);
  if (fd >= 0) posix_spawn_file_actions_addopen(&io, fd, argv[2], O_RDONLY | O_DIRECTORY, 0);
  if (posix_spawn(&pid, argv[3], &io, 0, argv + 3, environ) != 0) return 127;
  close(p[0]);
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}
FLOOR
gcc -O2 -static -I"$work" -o "$work/floor-filter" "$work/floor-filter.c"
filtered=("$work/floor-filter" "$root_fd" "$rootfs" "$bwrap")
while IFS= read -r a; do [ "$a" = /proc/self/fd/4 ] || filtered+=("$a"); done <"$work/vector"
kestrune=("$bin" run --rm demo /bin/true)
"$bwrap" --version >/dev/null
"${bare[@]}" || { echo "bare bwrap failed: ${bare[*]}" >&2; exit 1; }
"${floor[@]}" || { echo "the floor failed: ${floor[*]}" >&2; exit 1; }
"${filtered[@]}" || { echo "the floor with the filter failed: ${filtered[*]}" >&2; exit 1; }
"${kestrune[@]}" || { echo "kestrune run failed" >&2; exit 1; }
# The same image with a configuration as an image from a registry has one:
# kestrune reads and applies its config.json at every run.
cp -a "$KESTRUNE_HOME/images/demo" "$KESTRUNE_HOME/images/configured"
cat >"$KESTRUNE_HOME/images/configured/config.json" <<'CONFIG'
{"architecture":"amd64","os":"linux","config":{"Env":["PATH=/opt/tool/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin","LANG=C.UTF-8","TOOL_HOME=/opt/tool"],"Entrypoint":["/bin/true"],"WorkingDir":"/","Labels":{"org.opencontainers.image.title":"bench","org.opencontainers.image.version":"1.0"}},"rootfs":{"type":"layers","diff_ids":["sha256:0000000000000000000000000000000000000000000000000000000000000000"]},"history":[{"created":"2026-01-01T00:00:00Z","created_by":"bench"}]}
CONFIG
configured=("$bin" run --rm configured)
"${configured[@]}" || { echo "kestrune run of the configured image failed" >&2; exit 1; }
commands=("${#kestrune[@]}" "${kestrune[@]}" "${#floor[@]}" "${floor[@]}" "${#bare[@]}" "${bare[@]}"
  "${#filtered[@]}" "${filtered[@]}" "${#configured[@]}" "${configured[@]}")
if static=$(bench_kestrune_static 2>/dev/null); then
  "$static" run --rm demo /bin/true || { echo "static kestrune run failed" >&2; exit 1; }
  commands+=(5 "$static" run --rm demo /bin/true)  # command 5
fi

# Invocation by invocation in alternation: a few thousand runs of each,
# interleaved, so that the host's drift cannot favour one of them.
bench_alternate "$work" "$work/times" "${RUN_BENCH_ROUNDS:-2000}" 20 "${commands[@]}"
bench_alternate_ratio - "" "$work/times" 2 1 "bare bwrap" floor
bench_alternate_ratio - "" "$work/times" 3 1 "floor with the filter" floor
bench_alternate_ratio run.true-vs-filtered-floor 1.15 "$work/times" 0 3 "kestrune run" "floor with the filter"
bench_alternate_ratio run.true-vs-floor 1.15 "$work/times" 0 1 "kestrune run" floor
bench_alternate_ratio run.configured-vs-plain 1.01 "$work/times" 4 0 "kestrune run of a configured image" \
  "kestrune run"
if [ -n "${static:-}" ]; then
  bench_alternate_ratio run.static-true-vs-floor 1.12 "$work/times" 5 1 "static kestrune run" floor
  bench_alternate_ratio run.static-true-vs-filtered-floor 1.12 "$work/times" 5 3 "static kestrune run" \
    "floor with the filter"
fi

# Peak memory of kestrune alone: bwrap and the command are separate processes.
"$bin" run --rm demo sleep 1 &
pid=$!
sleep 0.5
hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
wait "$pid"
python3 -c 'import sys; k = int(sys.argv[1]); print("kestrune peak resident memory %d KiB" % k, file=sys.stderr); print("RESULT run.peak-rss-mib %.2f 4" % (k / 1024))' "$hwm"
