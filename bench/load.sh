#!/usr/bin/env bash
# Import speed: `kestrune load` into a fresh store against bare
# `tar --no-same-owner -xf` of the same archive into a fresh directory, for
# a root filesystem of about 200 MB in many small files, uncompressed, gzip
# and zstd. load is tar plus a few file-system calls (run as root, also one
# pass over the directory listings for device nodes), so the ratio should
# stay within 3 %. On a busy host single runs swing by more than that;
# LOAD_BENCH_ROUNDS=10 narrows the median.
#
#   bench/load.sh             (KESTRUNE names the binary; default build/kestrune)
#   LOAD_BENCH_MB=50 bench/load.sh   a smaller tree for a quick look
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bin=$(bench_kestrune)
bench_deps
for tool in tar gzip zstd python3; do
  command -v "$tool" >/dev/null || { echo "bench/load.sh needs $tool" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mb=${LOAD_BENCH_MB:-200}

# Files of 1 to 12 KiB in a tree of directories, like the headers, scripts
# and small libraries that make up most of a distribution's root filesystem.
# Half of every file is random, so that the compressors have real work.
echo "building a rootfs of about $mb MB" >&2
python3 - "$work/rootfs" "$mb" <<'PY'
import os, random, sys
root, budget = sys.argv[1], int(sys.argv[2]) << 20
rng = random.Random(42)
words = b"usr lib share include bin etc config module static const return void int char struct "
written = files = 0
while written < budget:
    d = os.path.join(root, "usr/share/d%03d/s%02d" % (files // 1000, (files // 50) % 20))
    os.makedirs(d, exist_ok=True)
    size = rng.randint(1024, 12 * 1024)
    half = size // 2
    data = rng.randbytes(half) + (words * (size // len(words) + 1))[: size - half]
    with open(os.path.join(d, "f%05d" % files), "wb") as f:
        f.write(data)
    written += size
    files += 1
print("%d files, %d MB" % (files, written >> 20), file=sys.stderr)
PY
tar -cf "$work/rootfs.tar" -C "$work/rootfs" .
gzip -1 -c "$work/rootfs.tar" >"$work/rootfs.tar.gz"
zstd -q -c "$work/rootfs.tar" >"$work/rootfs.tar.zst"
rm -rf "$work/rootfs"
ls -l "$work"/rootfs.tar* >&2

export KESTRUNE_HOME=$work/store
out=$work/out
# Both targets go before every run, whichever command runs next; flushing
# the removal keeps one run's write-back out of the next one's time.
prepare="rm -rf $work/store $out && mkdir $out && sync"
rounds=${LOAD_BENCH_ROUNDS:-5}
runs=${LOAD_BENCH_RUNS:-3}

# hyperfine runs all runs of one command before the next, so a change in the
# host's load between the two would count as a difference. Short rounds in
# alternating order, with the median taken over all of them, spread it evenly.
#
# On a terminal, load shows its progress line, read from /proc a few times a
# second; the last row measures that, with both commands on a terminal of
# their own (script(1)), against bare tar on one.
for row in rootfs.tar rootfs.tar.gz rootfs.tar.zst rootfs.tar.zst:terminal; do
  archive=${row%%:*}
  load="$bin load -i $work/$archive --name bench"
  tar="tar --no-same-owner -xf $work/$archive -C $out"
  name="load.${archive#rootfs.}-vs-tar"
  if [ "$row" != "$archive" ]; then
    load="script -qec '$load' /dev/null" tar="script -qec '$tar' /dev/null"
    name="load.${archive#rootfs.}-on-a-terminal-vs-tar"
  fi
  archive=${row//:/.}
  for round in $(seq 1 "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then first=$load second=$tar; else first=$tar second=$load; fi
    hyperfine -N --style none --warmup 1 --runs "$runs" --prepare "sh -c '$prepare'" \
      --export-json "$work/$archive.$round.json" "$first" "$second" >/dev/null 2>&1
  done
  python3 - "$work/$archive.json" "$load" "$tar" "$work/$archive".*.json <<'PY'
import json, statistics, sys
merged, commands, rounds = sys.argv[1], sys.argv[2:4], sys.argv[4:]
times = {c: [] for c in commands}
for path in rounds:
    for r in json.load(open(path))["results"]:
        times[r["command"]] += r["times"]
for label, c in zip(("kestrune", "tar"), commands):
    print("%-8s median %.3f s over %d runs" % (label, statistics.median(times[c]), len(times[c])), file=sys.stderr)
json.dump({"results": [{"command": c, "median": statistics.median(times[c])} for c in commands]}, open(merged, "w"))
PY
  bench_ratio "$name" 1.03 "$work/$archive.json"
done
