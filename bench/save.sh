#!/usr/bin/env bash
# Save and load of a saved image, for a root filesystem the size of a
# Debian image (about 230 MB: many small files, some large ones, symbolic
# and hard links):
#
#   save.vs-tar-zstd   `kestrune save` of the image against
#                      `tar -c | zstd -T0` of the same tree (target 1.10)
#   load.saved-vs-tar  `kestrune load -i` of the saved file against bare
#                      `tar -xf` of its layer blob into a fresh directory
#                      (target 1.05)
#
# save flushes its file to the disk before it renames it into place, which
# the pipeline does not; the figure includes that.
#
#   bench/save.sh                       (KESTRUNE names the binary; default build/kestrune)
#   SAVE_BENCH_MB=50 bench/save.sh      a smaller tree for a quick look
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bin=$(bench_kestrune)
bench_deps
for tool in tar zstd python3 hyperfine; do
  command -v "$tool" >/dev/null || { echo "bench/save.sh needs $tool" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mb=${SAVE_BENCH_MB:-230}

# Like a distribution's root filesystem: mostly files of 1 to 16 KiB
# (headers, scripts, small libraries), a hundred of 64 KiB to 1 MiB, a few
# of 4 to 12 MiB (the large libraries and programs), symbolic links
# beside the libraries and a few hard links. Half of each file is random,
# half text, so that zstd has real work.
echo "building a rootfs of about $mb MB" >&2
python3 - "$work/rootfs" "$mb" <<'PY'
import os, random, sys
root, budget = sys.argv[1], int(sys.argv[2]) << 20
rng = random.Random(23)
words = b"usr lib share include bin etc config module static const return void int char struct "
def data(size):
    half = size // 2
    return rng.randbytes(half) + (words * (size // len(words) + 1))[: size - half]
written = files = 0
sizes = [(6, 4 << 20, 12 << 20), (120, 64 << 10, 1 << 20)]
for count, lo, hi in sizes:
    for i in range(count):
        d = os.path.join(root, "usr/lib/x86_64-linux-gnu" if hi > (2 << 20) else "usr/lib/m%02d" % (i % 30))
        os.makedirs(d, exist_ok=True)
        p = os.path.join(d, "lib%04d.so.1" % files)
        size = rng.randint(lo, hi)
        open(p, "wb").write(data(size))
        os.symlink(os.path.basename(p), p[:-2])
        written += size
        files += 1
while written < budget:
    d = os.path.join(root, "usr/share/d%03d/s%02d" % (files // 1000, (files // 50) % 20))
    os.makedirs(d, exist_ok=True)
    size = rng.randint(1024, 16 * 1024)
    p = os.path.join(d, "f%05d" % files)
    open(p, "wb").write(data(size))
    if files % 500 == 0:
        os.link(p, p + ".hard")
    written += size
    files += 1
print("%d files, %d MB" % (files, written >> 20), file=sys.stderr)
PY
tar -cf "$work/rootfs.tar" -C "$work/rootfs" .
rm -rf "$work/rootfs"
export KESTRUNE_HOME=$work/store
"$bin" load -i "$work/rootfs.tar" --name bench >/dev/null
rm "$work/rootfs.tar"
tree=$KESTRUNE_HOME/images/bench/rootfs

rounds=${SAVE_BENCH_ROUNDS:-5}
runs=${SAVE_BENCH_RUNS:-3}

# time_pair NAME TARGET PREPARE A B: A against B in short rounds of
# alternating order (a change in the host's load then weighs on both), the
# median over all of them.
time_pair() {
  local name=$1 target=$2 prepare=$3 a=$4 b=$5 round first second
  for round in $(seq 1 "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then first=$a second=$b; else first=$b second=$a; fi
    hyperfine -N --style none --warmup 1 --runs "$runs" --prepare "sh -c '$prepare'" \
      --export-json "$work/$name.$round.json" "$first" "$second" >/dev/null 2>&1
  done
  python3 - "$work/$name.json" "$a" "$b" "$work/$name".*.json <<'PY'
import json, statistics, sys
merged, commands, rounds = sys.argv[1], sys.argv[2:4], sys.argv[4:]
times = {c: [] for c in commands}
for path in rounds:
    for r in json.load(open(path))["results"]:
        times[r["command"]] += r["times"]
for label, c in zip(("kestrune", "baseline"), commands):
    print("%-8s median %.3f s over %d runs" % (label, statistics.median(times[c]), len(times[c])), file=sys.stderr)
json.dump({"results": [{"command": c, "median": statistics.median(times[c])} for c in commands]}, open(merged, "w"))
PY
  bench_ratio "$name" "$target" "$work/$name.json"
}

mkdir "$work/out"
time_pair save.vs-tar-zstd 1.10 "rm -f $work/out/* && sync" \
  "$bin save bench -o $work/out/saved.tar" \
  "sh -c 'tar -cf - -C $tree . | zstd -q -T0 -3 > $work/out/tree.tar.zst'"

"$bin" save bench -o "$work/saved.tar" >/dev/null
mkdir "$work/layout"
tar -xf "$work/saved.tar" -C "$work/layout"
layer=$(ls -S "$work"/layout/blobs/sha256/* | head -1)
ls -l "$work/saved.tar" >&2
time_pair load.saved-vs-tar 1.05 "rm -rf $work/store/images/copy $work/unpacked && mkdir $work/unpacked && sync" \
  "$bin load -i $work/saved.tar --name copy" \
  "tar --no-same-owner -xf $layer -C $work/unpacked"
