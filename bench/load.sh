#!/usr/bin/env bash
# Import speed: `kestrune load` into a fresh store against bare
# `tar --no-same-owner -xf` of the same archive into a fresh directory, for
# a root filesystem of about 200 MB in many small files, uncompressed, gzip
# and zstd. load is tar plus a few file-system calls (run as root, also one
# pass over the directory listings for device nodes), so the ratio should
# stay within 3 %. On a busy host single runs swing by more than that;
# LOAD_BENCH_ROUNDS=10 narrows the median.
#
# A last row loads an image whose one layer is a chain of 1,100 directories
# ending in an opaque marker, under `ulimit -n 1024`, against kestrune
# loading the same chain as a plain tar (target: within 2x).
#
#   bench/load.sh             (KESTRUNE names the binary; default build/kestrune)
#   LOAD_BENCH_MB=50 bench/load.sh   a smaller tree for a quick look
#   KESTRUNE_BEFORE=main/build/kestrune bench/load.sh   also times that binary
#                             in the same rounds (not in the last row) and
#                             shows the ratio to it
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
before=
if [ -n "${KESTRUNE_BEFORE:-}" ]; then before=$(KESTRUNE=$KESTRUNE_BEFORE bench_kestrune); fi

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

# measure KEY NAME TARGET LOAD TAR [BEFORE]: the ratio of LOAD to TAR, and
# that of LOAD to BEFORE when given. hyperfine runs all runs of one command
# before the next, so a change in the host's load between the two would
# count as a difference: short rounds in changing order (bench_rounds), with
# the median taken over all of them, spread it evenly.
measure() {
  local key=$1 name=$2 target=$3 load=$4 tar=$5 before_load=${6:-}
  local commands=("$load" "$tar")
  [ -z "$before_load" ] || commands+=("$before_load")
  bench_rounds "$work/$key.json" "$rounds" "$runs" "$prepare" -N "${commands[@]}"
  bench_ratio "$name" "$target" "$work/$key.json"
  [ -z "$before_load" ] || bench_before_ratio "$work/$key.json" 2
}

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
  measure "$archive" "$name" 1.03 "$load" "$tar" "${before:+${load/$bin /$before }}"
done

# The deep layer: a chain of 1,100 directories with a file at the bottom and
# the opaque marker at the top as its last entry, in an OCI archive; and the
# same chain as a plain tar.
chain=d
for _ in $(seq 2 1100); do chain+=/d; done
mkdir -p "$work/deep/$chain" "$work/wh"
echo bottom >"$work/deep/$chain/f"
tar -cf "$work/chain.tar" -C "$work/deep" d
cp "$work/chain.tar" "$work/layer.tar"
: >"$work/wh/.wh..wh..opq"
tar -rf "$work/layer.tar" -C "$work/wh" .wh..wh..opq
python3 - "$work/layer.tar" "$work/layout" <<'PY'
import hashlib, json, os, sys
layer, layout = sys.argv[1], sys.argv[2]
os.makedirs(os.path.join(layout, "blobs/sha256"))
def blob(data):
    digest = hashlib.sha256(data).hexdigest()
    with open(os.path.join(layout, "blobs/sha256", digest), "wb") as f:
        f.write(data)
    return {"digest": "sha256:" + digest, "size": len(data)}
data = open(layer, "rb").read()
config = json.dumps({"architecture": {"x86_64": "amd64", "aarch64": "arm64"}.get(os.uname().machine, os.uname().machine),
                     "os": "linux", "config": {},
                     "rootfs": {"type": "layers", "diff_ids": ["sha256:" + hashlib.sha256(data).hexdigest()]}}).encode()
manifest = json.dumps({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
                       "config": dict(mediaType="application/vnd.oci.image.config.v1+json", **blob(config)),
                       "layers": [dict(mediaType="application/vnd.oci.image.layer.v1.tar", **blob(data))]}).encode()
with open(os.path.join(layout, "index.json"), "w") as f:
    json.dump({"schemaVersion": 2, "manifests": [dict(mediaType="application/vnd.oci.image.manifest.v1+json",
                                                      annotations={"org.opencontainers.image.ref.name": "latest"},
                                                      **blob(manifest))]}, f)
with open(os.path.join(layout, "oci-layout"), "w") as f:
    json.dump({"imageLayoutVersion": "1.0.0"}, f)
PY
tar -cf "$work/deep-oci.tar" -C "$work/layout" .
rm -rf "$work/deep" "$work/wh" "$work/layout" "$work/layer.tar"
measure deep load.deep-layer-vs-plain-tar 2.0 \
  "sh -c 'ulimit -n 1024 && exec $bin load -i $work/deep-oci.tar --name bench'" \
  "sh -c 'ulimit -n 1024 && exec $bin load -i $work/chain.tar --name bench'"
