#!/usr/bin/env bash
# Images that share a base share it on disk. Four images from a loopback
# docker-registry: a Debian minbase with gcc (built with debootstrap from
# Debian's mirror) and three images on it, one adding new files, one
# whiting out a file of the base, one changing a file of the base. Figures:
#
#   dedup.store-vs-base+deltas      `du` of the store holding all four, over
#                                   the base's unpacked size plus the
#                                   deltas' (target 1.15)
#   dedup.derived-load-vs-empty     loading a derived image whose base the
#                                   store has, over its load into an empty
#                                   store (target 0.30)
#   dedup.same-archive-second-name  the store after the base as a plain root
#                                   filesystem archive under a second name,
#                                   over the store after the first (1.02)
#
# Needs root (debootstrap) and Debian's mirror, once: the base tree is kept
# in $DEDUP_BENCH_CACHE (default ~/.cache/kestrune-bench/debian) for the
# next run. KESTRUNE_BEFORE=OTHER/kestrune also shows that binary's store
# for the four images.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bin=$(bench_kestrune)
bench_deps
for tool in skopeo docker-registry debootstrap python3; do
  command -v "$tool" >/dev/null || { echo "bench/dedup.sh needs $tool" >&2; exit 1; }
done
before=
if [ -n "${KESTRUNE_BEFORE:-}" ]; then before=$(KESTRUNE=$KESTRUNE_BEFORE bench_kestrune); fi

cache=${DEDUP_BENCH_CACHE:-$HOME/.cache/kestrune-bench/debian}
if [ ! -e "$cache/done" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "bench/dedup.sh builds its Debian base with debootstrap, as root" >&2; exit 1; }
  echo "building a Debian minbase with gcc in $cache (debootstrap)" >&2
  rm -rf "$cache" && mkdir -p "$cache"
  debootstrap --variant=minbase --include=gcc bookworm "$cache/rootfs" http://deb.debian.org/debian >"$cache/log" 2>&1 ||
    { tail -20 "$cache/log" >&2; exit 1; }
  # As images ship it: no package downloads, no package lists.
  rm -rf "$cache/rootfs/var/cache/apt/archives/"*.deb "$cache/rootfs/var/lib/apt/lists/"*
  touch "$cache/done"
fi

work=$(mktemp -d)
registry_pid=
cleanup() {
  local status=$?
  if [ -n "$registry_pid" ] && kill "$registry_pid" 2>/dev/null; then wait "$registry_pid" 2>/dev/null || true; fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# The four images as OCI layouts, one gzip layer each above the base's; the
# base's tree also as a plain archive. The deltas' sizes are what they add.
echo "building the images" >&2
python3 - "$cache/rootfs" "$work" <<'PY'
import gzip, hashlib, io, json, os, random, sys, tarfile
root, work = sys.argv[1], sys.argv[2]
rng = random.Random(7)
def layer(add):
    raw = io.BytesIO()
    t = tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT)
    add(t)
    t.close()
    return raw.getvalue()
def base(t):
    for dirpath, dirs, files in os.walk(root):
        dirs.sort()
        rel = os.path.relpath(dirpath, root)
        for name in sorted(dirs) + sorted(files):
            path = os.path.join(dirpath, name)
            arc = name if rel == "." else rel + "/" + name
            if arc.startswith("dev/") or arc.startswith("proc/") or arc.startswith("sys/"):
                continue
            t.add(path, arcname=arc, recursive=False)
def newfiles(t):
    for i in range(80):
        data = rng.randbytes(100 << 10)
        info = tarfile.TarInfo("opt/new/f%03d" % i); info.size = len(data); info.mtime = 1700000000
        t.addfile(info, io.BytesIO(data))
def whiteout(t):
    info = tarfile.TarInfo("usr/share/doc/.wh.gcc-12-base"); info.mtime = 1700000000
    t.addfile(info, io.BytesIO(b""))
def changed(t):
    path = "usr/bin/x86_64-linux-gnu-cpp-12"
    data = bytearray(open(os.path.join(root, path), "rb").read()); data[100] ^= 0xff
    info = tarfile.TarInfo(path); info.size = len(data); info.mode = 0o755; info.mtime = 1700000000
    t.addfile(info, io.BytesIO(bytes(data)))
layers = {"base": layer(base), "new": layer(newfiles), "whiteout": layer(whiteout), "changed": layer(changed)}
open(os.path.join(work, "base.tar"), "wb").write(layers["base"])
deltas = 0
for name in ("new", "whiteout", "changed"):
    t = tarfile.open(fileobj=io.BytesIO(layers[name]))
    deltas += sum(m.size for m in t.getmembers() if m.isfile())
open(os.path.join(work, "deltas"), "w").write(str(deltas))
def image(name, parts):
    layout = os.path.join(work, "img-" + name)
    os.makedirs(os.path.join(layout, "blobs/sha256"))
    def blob(data):
        d = hashlib.sha256(data).hexdigest()
        open(os.path.join(layout, "blobs/sha256", d), "wb").write(data)
        return "sha256:" + d
    descs = []
    for p in parts:
        packed = gzip.compress(layers[p], compresslevel=6, mtime=0)
        descs.append({"mediaType": "application/vnd.oci.image.layer.v1.tar+gzip", "digest": blob(packed), "size": len(packed)})
    config = json.dumps({"architecture": "amd64", "os": "linux", "config": {},
                         "rootfs": {"type": "layers", "diff_ids": ["sha256:" + hashlib.sha256(layers[p]).hexdigest() for p in parts]}}).encode()
    manifest = json.dumps({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
                           "config": {"mediaType": "application/vnd.oci.image.config.v1+json", "digest": blob(config), "size": len(config)},
                           "layers": descs}).encode()
    json.dump({"schemaVersion": 2, "manifests": [{"mediaType": "application/vnd.oci.image.manifest.v1+json", "digest": blob(manifest),
                                                  "size": len(manifest), "annotations": {"org.opencontainers.image.ref.name": "latest"}}]},
              open(os.path.join(layout, "index.json"), "w"))
    json.dump({"imageLayoutVersion": "1.0.0"}, open(os.path.join(layout, "oci-layout"), "w"))
image("base", ["base"])
for d in ("new", "whiteout", "changed"):
    image(d, ["base", d])
PY
mkdir "$work/flat"
tar --no-same-owner -xf "$work/base.tar" -C "$work/flat"
base_bytes=$(du -sb "$work/flat" | cut -f1)
rm -rf "$work/flat"
deltas=$(cat "$work/deltas")

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/home/.config/containers"
printf 'version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: %s\nhttp:\n  addr: 127.0.0.1:%s\n' \
  "$work/registry" "$port" >"$work/registry.yml"
echo '{"default":[{"type":"insecureAcceptAnything"}]}' >"$work/home/.config/containers/policy.json"
printf '[[registry]]\nlocation = "127.0.0.1:%s"\ninsecure = true\n' "$port" >"$work/home/.config/containers/registries.conf"
export HOME=$work/home CONTAINERS_REGISTRIES_CONF=$work/home/.config/containers/registries.conf
export REGISTRY_AUTH_FILE=$work/auth.json
env -i PATH="$PATH" docker-registry serve "$work/registry.yml" >"$work/registry.log" 2>&1 &
registry_pid=$!
for _ in $(seq 100); do
  python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$port" 2>/dev/null && break
  sleep 0.1
done
ref() { echo "docker://127.0.0.1:$port/bench/$1:v1"; }
for name in base new whiteout changed; do skopeo copy --quiet "oci:$work/img-$name:latest" "$(ref "$name")"; done

# store_ratio BINARY: du of a store holding the four images over base + deltas.
store_ratio() {
  local store=$work/store-ratio
  rm -rf "$store"
  for name in base new whiteout changed; do KESTRUNE_HOME=$store "$1" load -i "$(ref "$name")" --name "$name" >/dev/null; done
  local used
  used=$(du -sb "$store" | cut -f1)
  rm -rf "$store"
  python3 -c 'import sys; print("%.3f" % (int(sys.argv[1]) / (int(sys.argv[2]) + int(sys.argv[3]))))' "$used" "$base_bytes" "$deltas"
  echo "  store $((used >> 20)) MB for a base of $((base_bytes >> 20)) MB and deltas of $((deltas >> 20)) MB" >&2
}
echo "the four images in one store:" >&2
ratio=$(store_ratio "$bin")
echo "RESULT dedup.store-vs-base+deltas $ratio 1.15"
if [ -n "$before" ]; then echo "  KESTRUNE_BEFORE: $(store_ratio "$before")" >&2; fi
echo "  (podman's store held 373 MB for four related images where kestrune's held 1,372 MB, by the issue's trial)" >&2

# The derived image's load into a store that has its base, against its load
# into an empty store, in alternation, median of each.
rounds=${DEDUP_BENCH_ROUNDS:-5}
python3 - "$bin" "$(ref base)" "$(ref new)" "$work/store" "$rounds" <<'PY'
import os, shutil, statistics, subprocess, sys, time
binary, base, derived, store, rounds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
env = dict(os.environ, KESTRUNE_HOME=store)
def load(ref, name):
    subprocess.run([binary, "load", "-i", ref, "--name", name], env=env, check=True, stdout=subprocess.DEVNULL)
with_base, empty = [], []
for _ in range(rounds):
    for has_base in (True, False):
        shutil.rmtree(store, ignore_errors=True)
        if has_base:
            load(base, "base")
        subprocess.run(["sync"])
        start = time.monotonic()
        load(derived, "derived")
        (with_base if has_base else empty).append(time.monotonic() - start)
shutil.rmtree(store, ignore_errors=True)
a, b = statistics.median(with_base), statistics.median(empty)
print("  derived load: %.3f s with its base in the store, %.3f s into an empty store" % (a, b), file=sys.stderr)
print("RESULT dedup.derived-load-vs-empty %.3f 0.30" % (a / b))
PY

# The base as a plain archive under two names.
store=$work/store-archive
KESTRUNE_HOME=$store "$bin" load -i "$work/base.tar" --name first >/dev/null
one=$(du -sb "$store" | cut -f1)
KESTRUNE_HOME=$store "$bin" load -i "$work/base.tar" --name second >/dev/null
two=$(du -sb "$store" | cut -f1)
python3 -c 'import sys; print("RESULT dedup.same-archive-second-name %.3f 1.02" % (int(sys.argv[2]) / int(sys.argv[1])))' "$one" "$two"
echo "  store $((one >> 20)) MB after the first load, $((two >> 20)) MB after the second" >&2
