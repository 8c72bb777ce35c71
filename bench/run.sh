#!/usr/bin/env bash
# What `kestrune run` adds to bwrap: `kestrune run --rm demo /bin/true`
# against bwrap started with the very vector kestrune would use, on the same
# busybox image. The baseline that counts is the floor of any launcher that
# must start bwrap and wait for it: a tiny static program that does nothing
# but posix_spawn and waitpid around that vector (built here). The baselines
# run the vector without the sandbox's system-call filter, so what the filter
# costs counts against kestrune. The commands alternate in rounds so that
# drift of the host affects all alike; the median times are compared
# (targets: the default build within 1.10 of the floor, the static build
# (make static) within 1.05). Bare bwrap is shown for reference. Also the peak
# resident memory of kestrune itself during a run (target: under 4 MiB), read
# from its VmHWM while the sandbox is still running.
#
#   bench/run.sh             (KESTRUNE and KESTRUNE_STATIC name the binaries;
#                             default build/kestrune and build-static/kestrune)
#   RUN_BENCH_ROUNDS=10 bench/run.sh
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
CATCH
chmod 755 "$work/catch/bwrap"
PATH="$work/catch:$PATH" "$bin" run --rm demo /bin/true
# The filter's entries ("--seccomp" and its descriptor) are left out: the
# baselines have no filter to hand over.
bare=$(
  printf '%q ' "$bwrap"
  skip=0
  while IFS= read -r a; do
    if [ $skip -eq 1 ]; then skip=0; elif [ "$a" = --seccomp ]; then skip=1; else printf '%q ' "$a"; fi
  done <"$work/vector"
)
cat >"$work/floor.c" <<'FLOOR'
#include <spawn.h>
#include <sys/wait.h>
extern char **environ;
int main(int argc, char **argv) {
  pid_t pid;
  int status;
  if (argc < 2 || posix_spawn(&pid, argv[1], 0, 0, argv + 1, environ) != 0) return 127;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}
FLOOR
gcc -O2 -static -o "$work/floor" "$work/floor.c"
floor="$work/floor $bare"
# All start the same way, with no shell in between.
"$bwrap" --version >/dev/null
eval "$bare" || { echo "bare bwrap failed: $bare" >&2; exit 1; }
eval "$floor" || { echo "the floor failed: $floor" >&2; exit 1; }
"$bin" run --rm demo /bin/true || { echo "kestrune run failed" >&2; exit 1; }
commands=("$bin run --rm demo /bin/true" "$bare" "$floor")
if static=$(bench_kestrune_static 2>/dev/null); then
  "$static" run --rm demo /bin/true || { echo "static kestrune run failed" >&2; exit 1; }
  commands+=("$static run --rm demo /bin/true")
fi

rounds=${RUN_BENCH_ROUNDS:-6}
for i in $(seq "$rounds"); do
  hyperfine -N --warmup 5 --runs 30 --style none --export-json "$work/round$i.json" "${commands[@]}" >/dev/null 2>&1
done
python3 - "$work" "$rounds" <<'PY'
import json, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
times = None
for i in range(1, rounds + 1):
    results = json.load(open(f"{work}/round{i}.json"))["results"]
    times = times or [[] for _ in results]
    for k, r in enumerate(results):
        times[k].extend(r["times"])
med = [statistics.median(t) * 1000 for t in times]
kes, bare, floor = med[:3]
print(f"kestrune run {kes:.2f} ms, floor {floor:.2f} ms, bare bwrap {bare:.2f} ms "
      f"(medians of {len(times[0])} runs each; floor/bwrap {floor / bare:.3f}, kestrune/bwrap {kes / bare:.3f})",
      file=sys.stderr)
print("RESULT run.true-vs-floor %.3f 1.10" % (kes / floor))
if len(med) > 3:
    print(f"static kestrune run {med[3]:.2f} ms", file=sys.stderr)
    print("RESULT run.static-true-vs-floor %.3f 1.05" % (med[3] / floor))
PY

# Peak memory of kestrune alone: bwrap and the command are separate processes.
"$bin" run --rm demo sleep 1 &
pid=$!
sleep 0.5
hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
wait "$pid"
python3 -c 'import sys; k = int(sys.argv[1]); print("kestrune peak resident memory %d KiB" % k, file=sys.stderr); print("RESULT run.peak-rss-mib %.2f 4" % (k / 1024))' "$hwm"
