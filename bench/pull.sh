#!/usr/bin/env bash
# Loading an image from a registry: `kestrune load -i docker://...` against
# the usual daemonless pipeline, `skopeo copy` into an OCI layout followed by
# `umoci raw unpack --rootless` (target: kestrune within 1.0 of it), and
# against rootless `podman pull` when podman is installed. The image has
# about 200 MB in three gzip layers of small files and is served by a
# docker-registry on 127.0.0.1 that the script starts and stops. A second
# image is sized like Debian's: one gzip layer of about 230 MB of files from
# 1 KiB to 3 MiB, text and binary mixed, pulled cold (target: within 0.7 of
# skopeo and umoci; its layer goes through igzip where isal is installed).
# Also the
# same image loaded from an OCI archive file (`kestrune load -i FILE`, and
# through skopeo as `oci-archive:FILE`) against bare tar of the flattened
# root filesystem, gzip-compressed as the layers are (target: within 1.5:
# tar leaves the decompression to a gzip process of its own, on another
# core, while kestrune decompresses where it writes; it also unpacks the
# archive's layout before it reads the layers). Bare tar of the flattened
# tree uncompressed is shown for reference.
#
#   bench/pull.sh             (KESTRUNE names the binary; default build/kestrune)
#   PULL_BENCH_MB=50 bench/pull.sh   a smaller image for a quick look
#   KESTRUNE_BEFORE=main/build/kestrune bench/pull.sh   also times that binary
#                             in the same rounds and shows the ratio to it
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bin=$(bench_kestrune)
bench_deps
for tool in skopeo umoci docker-registry tar gzip python3; do
  command -v "$tool" >/dev/null || { echo "bench/pull.sh needs $tool" >&2; exit 1; }
done

work=$(mktemp -d)
registry_pid=
# Keeps the script's own exit status: the registry's, ended by the signal
# sent here, is no failure of the benchmark.
cleanup() {
  local status=$?
  if [ -n "$registry_pid" ] && kill "$registry_pid" 2>/dev/null; then wait "$registry_pid" 2>/dev/null || true; fi
  chmod -R u+rwX "$work" 2>/dev/null
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
mb=${PULL_BENCH_MB:-200}
debian_mb=${PULL_BENCH_DEBIAN_MB:-230}
before=
if [ -n "${KESTRUNE_BEFORE:-}" ]; then before=$(KESTRUNE=$KESTRUNE_BEFORE bench_kestrune); fi

# image LAYOUT MB MIX SHARES...: an OCI image layout written by hand, one
# gzip layer for each share of MB. MIX "small": files of 1 to 12 KiB, half
# random so that gzip has real work; "debian": mostly such files, some of up
# to 200 KiB and a few of up to 3 MiB, a third of each random. The files also
# go into one flattened root filesystem, LAYOUT.tar.
image() {
  echo "building an image of about $2 MB in $(($# - 3)) layer(s)" >&2
  python3 - "$work" "$@" <<'PY'
import gzip, hashlib, io, json, os, random, sys, tarfile
work, name, budget, mix = sys.argv[1], sys.argv[2], int(sys.argv[3]) << 20, sys.argv[4]
shares = [float(s) for s in sys.argv[5:]]
rng = random.Random(42)
words = b"usr lib share include bin etc config module static const return void int char struct "
def content():
    if mix == "small":
        size = rng.randint(1024, 12 * 1024)
        half = size // 2
    else:
        pick = rng.random()
        size = rng.randint(1024, 12 * 1024) if pick < 0.85 else rng.randint(12 << 10, 200 << 10) if pick < 0.98 \
            else rng.randint(200 << 10, 3 << 20)
        half = size // 3
    return rng.randbytes(half) + (words * (size // len(words) + 1))[: size - half]
layout = os.path.join(work, name)
os.makedirs(os.path.join(layout, "blobs/sha256"))
def blob(data):
    digest = hashlib.sha256(data).hexdigest()
    with open(os.path.join(layout, "blobs/sha256", digest), "wb") as f:
        f.write(data)
    return "sha256:" + digest
flat = tarfile.open(os.path.join(work, name + ".tar"), "w", format=tarfile.PAX_FORMAT)
layers, diff_ids, files = [], [], 0
for n, share in enumerate(shares):
    raw = io.BytesIO()
    tar = tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT)
    written, dirs = 0, set()
    while written < budget * share:
        d = "usr/share/l%d/d%03d/s%02d" % (n, files // 1000, (files // 50) % 20)
        for i in range(1, d.count("/") + 2):
            p = "/".join(d.split("/")[:i])
            if p not in dirs:
                dirs.add(p)
                info = tarfile.TarInfo(p)
                info.type, info.mode, info.mtime = tarfile.DIRTYPE, 0o755, 1700000000
                tar.addfile(info)
                flat.addfile(info)
        data = content()
        size = len(data)
        info = tarfile.TarInfo("%s/f%05d" % (d, files))
        info.size, info.mode, info.mtime = size, 0o644, 1700000000
        tar.addfile(info, io.BytesIO(data))
        flat.addfile(info, io.BytesIO(data))
        written += size
        files += 1
    tar.close()
    diff_ids.append("sha256:" + hashlib.sha256(raw.getvalue()).hexdigest())
    packed = gzip.compress(raw.getvalue(), compresslevel=6, mtime=0)
    layers.append({"mediaType": "application/vnd.oci.image.layer.v1.tar+gzip", "digest": blob(packed), "size": len(packed)})
flat.close()
config = json.dumps({"architecture": "amd64", "os": "linux", "config": {},
                     "rootfs": {"type": "layers", "diff_ids": diff_ids}}).encode()
manifest = json.dumps({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
                       "config": {"mediaType": "application/vnd.oci.image.config.v1+json", "digest": blob(config),
                                  "size": len(config)},
                       "layers": layers}).encode()
index = {"schemaVersion": 2, "manifests": [{"mediaType": "application/vnd.oci.image.manifest.v1+json",
                                            "digest": blob(manifest), "size": len(manifest),
                                            "annotations": {"org.opencontainers.image.ref.name": "latest"}}]}
with open(os.path.join(layout, "index.json"), "w") as f:
    json.dump(index, f)
with open(os.path.join(layout, "oci-layout"), "w") as f:
    json.dump({"imageLayoutVersion": "1.0.0"}, f)
print("%d files, %d MB compressed" % (files, sum(l["size"] for l in layers) >> 20), file=sys.stderr)
PY
}
image layout "$mb" small 0.5 0.3 0.2
mv "$work/layout.tar" "$work/flat.tar"
image debian "$debian_mb" debian 1
rm "$work/debian.tar"
tar -cf "$work/image-oci.tar" -C "$work/layout" .
gzip -6 -c "$work/flat.tar" >"$work/flat.tar.gz"

# The registry, and skopeo's configuration with it: a home of our own with a
# policy and a registries.conf that marks the loopback registry insecure.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/home/.config/containers"
cat >"$work/registry.yml" <<YML
version: 0.1
log:
  level: error
storage:
  filesystem:
    rootdirectory: $work/registry
http:
  addr: 127.0.0.1:$port
YML
echo '{"default":[{"type":"insecureAcceptAnything"}]}' >"$work/home/.config/containers/policy.json"
printf '[[registry]]\nlocation = "127.0.0.1:%s"\ninsecure = true\n' "$port" >"$work/home/.config/containers/registries.conf"
export HOME=$work/home CONTAINERS_REGISTRIES_CONF=$work/home/.config/containers/registries.conf
export REGISTRY_AUTH_FILE=$work/auth.json KESTRUNE_HOME=$work/store
# The registry reads REGISTRY_* variables as settings of its own: it gets none.
env -i PATH="$PATH" docker-registry serve "$work/registry.yml" >"$work/registry.log" 2>&1 &
registry_pid=$!
for _ in $(seq 100); do
  python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$port" 2>/dev/null && break
  sleep 0.1
done
kill -0 "$registry_pid" 2>/dev/null || { cat "$work/registry.log" >&2; exit 1; }
ref=docker://127.0.0.1:$port/bench/image:v1
skopeo copy --quiet "oci:$work/layout:latest" "$ref"
debian_ref=docker://127.0.0.1:$port/bench/debian:v1
skopeo copy --quiet "oci:$work/debian:latest" "$debian_ref"

out=$work/out
# Every target goes before every run, whichever command runs next, so every
# pull starts cold (no store, layout or podman storage is kept); flushing
# the removal keeps one run's write-back out of the next one's time.
prepare="rm -rf $work/store $out $work/pulled $work/podman $work/podman-run && mkdir $out && sync"
rounds=${PULL_BENCH_ROUNDS:-3}
runs=${PULL_BENCH_RUNS:-2}

# compare NAME TARGET COMMAND... : the commands in short rounds, each round in
# another order, the median over all of them; the ratio of the first command
# to the second. Further commands are shown for reference only. With
# KESTRUNE_BEFORE, the first command run by that binary joins them, and its
# ratio to the first is shown.
compare() {
  local name=$1 target=$2
  shift 2
  local commands=("$@")
  [ -z "$before" ] || commands+=("${1/#$bin /$before }")
  bench_rounds "$work/$name.json" "$rounds" "$runs" "$prepare" "" "${commands[@]}"
  bench_ratio "$name" "$target" "$work/$name.json"
  [ -z "$before" ] || bench_before_ratio "$work/$name.json" $((${#commands[@]} - 1))
}

pull=("$bin load -i $ref --name bench"
  "skopeo copy --quiet $ref oci:$work/pulled:latest && umoci raw unpack --rootless --image $work/pulled:latest $out/rootfs")
if command -v podman >/dev/null; then
  pull+=("podman --root $work/podman --runroot $work/podman-run pull --quiet $ref")
else
  echo "podman is not installed: no podman pull to compare with" >&2
fi
echo "from the registry:" >&2
compare pull.registry-vs-skopeo+umoci 1.0 "${pull[@]}"

echo "a Debian-sized image (one gzip layer) from the registry:" >&2
compare pull.debian-sized-vs-skopeo+umoci 0.7 "$bin load -i $debian_ref --name bench" \
  "skopeo copy --quiet $debian_ref oci:$work/pulled:latest && umoci raw unpack --rootless --image $work/pulled:latest $out/rootfs"

echo "from an OCI archive file:" >&2
compare pull.oci-archive-file-vs-tar 1.5 "$bin load -i $work/image-oci.tar --name bench" \
  "tar --no-same-owner -xzf $work/flat.tar.gz -C $out" "$bin load -i oci-archive:$work/image-oci.tar --name bench" \
  "tar --no-same-owner -xf $work/flat.tar -C $out"
