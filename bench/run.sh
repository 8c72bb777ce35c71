#!/usr/bin/env bash
# What `kestrune run` adds to bwrap: `kestrune run --rm demo /bin/true`
# against bare bwrap started with the very vector kestrune would use, on the
# same busybox image. The two alternate in rounds so that drift of the host
# affects both alike; the median times are compared (target: at most 1.1).
# The floor is one more small process that starts bwrap and waits for it;
# `timeout`, which does just that, is measured alongside for reference. Also
# the peak resident memory of kestrune itself during a run (target:
# under 4 MiB), read from its VmHWM while the sandbox is still running.
#
#   bench/run.sh             (KESTRUNE names the binary; default build/kestrune)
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
bare=$(printf '%q ' "$bwrap"; while IFS= read -r a; do printf '%q ' "$a"; done <"$work/vector")
# Both start the same way, with no shell in between.
"$bwrap" --version >/dev/null
eval "$bare" || { echo "bare bwrap failed: $bare" >&2; exit 1; }
"$bin" run --rm demo /bin/true || { echo "kestrune run failed" >&2; exit 1; }

rounds=${RUN_BENCH_ROUNDS:-6}
for i in $(seq "$rounds"); do
  hyperfine -N --warmup 5 --runs 30 --style none --export-json "$work/round$i.json" \
    "$bin run --rm demo /bin/true" "$bare" "timeout 60 $bare" >/dev/null 2>&1
done
python3 - "$work" "$rounds" <<'PY'
import json, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
times = [[], [], []]
for i in range(1, rounds + 1):
    for k, r in enumerate(json.load(open(f"{work}/round{i}.json"))["results"]):
        times[k].extend(r["times"])
a, b, floor = (statistics.median(t) for t in times)
print(f"kestrune run {a * 1000:.2f} ms, bare bwrap {b * 1000:.2f} ms (medians of {len(times[0])} runs each)",
      file=sys.stderr)
print(f"reference: bwrap under timeout {floor * 1000:.2f} ms, ratio {floor / b:.3f}", file=sys.stderr)
print("RESULT run.true-vs-bwrap %.3f 1.1" % (a / b))
PY

# Peak memory of kestrune alone: bwrap and the command are separate processes.
"$bin" run --rm demo sleep 1 &
pid=$!
sleep 0.5
hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
wait "$pid"
python3 -c 'import sys; k = int(sys.argv[1]); print("kestrune peak resident memory %d KiB" % k, file=sys.stderr); print("RESULT run.peak-rss-mib %.2f 4" % (k / 1024))' "$hwm"
