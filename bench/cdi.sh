#!/usr/bin/env bash
# What naming a device by its CDI name costs: `kestrune run --rm --device
# bench.example/gpu=all demo /bin/true`, whose spec is shaped like the one
# NVIDIA's generator writes (three device nodes, 40 driver libraries bound
# read-only, their links and library folder by hooks, a skipped hook),
# against the same run spelled out with --device, -v and -e flags. The two
# alternate invocation by invocation (bench/alternate.c); the ratio of the
# median times is the result (target: within 1.05).
#
#   bench/cdi.sh                      (KESTRUNE names the binary; default build/kestrune)
#   CDI_BENCH_ROUNDS=300 bench/cdi.sh   fewer rounds (default 1000) for a quick look
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bin=$(bench_kestrune)
bench_deps

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export KESTRUNE_HOME=$work/store
"$here/../scripts/busybox-rootfs.sh" "$KESTRUNE_HOME/images/demo/rootfs"
echo '{}' >"$KESTRUNE_HOME/images/demo/image.json"

# The driver: library files on the host, as a driver installs them.
drv=$work/driver
mkdir -p "$drv" "$work/cdi"
lib=/usr/lib/x86_64-linux-gnu
mounts= flags=()
for i in $(seq 1 40); do
  head -c 4096 /dev/zero >"$drv/libbench$i.so.555.1"
  mounts+="  - {hostPath: $drv/libbench$i.so.555.1, containerPath: $lib/libbench$i.so.555.1, options: [ro, nosuid, nodev, bind]}
"
  flags+=(-v "$drv/libbench$i.so.555.1:$lib/libbench$i.so.555.1:ro")
done
# The host's null, zero and full devices stand in for a GPU's nodes.
cat >"$work/cdi/bench.yaml" <<SPEC
cdiVersion: 0.5.0
kind: bench.example/gpu
devices:
- name: "0"
  containerEdits:
    deviceNodes: [{path: /dev/zero}]
- name: all
  containerEdits:
    deviceNodes: [{path: /dev/zero}]
containerEdits:
  env: [BENCH_DRIVER=555.1]
  deviceNodes: [{path: /dev/null}, {path: /dev/full}]
  mounts:
$mounts  hooks:
  - {hookName: createContainer, path: /usr/bin/nvidia-ctk, args: [nvidia-ctk, hook, create-symlinks, --link, 'libbench1.so.555.1::$lib/libbench1.so.1']}
  - {hookName: createContainer, path: /usr/bin/nvidia-ctk, args: [nvidia-ctk, hook, update-ldcache, --folder, $lib]}
  - {hookName: createContainer, path: /usr/bin/nvidia-ctk, args: [nvidia-ctk, hook, chmod, --mode, '755', --path, /dev/dri]}
SPEC
chmod -R go-w "$work/cdi"

cdi=("$bin" run --rm --cdi-spec-dir "$work/cdi" --device bench.example/gpu=all demo /bin/true)
spelled=("$bin" run --rm "${flags[@]}" --device /dev/null --device /dev/full --device /dev/zero
  -e BENCH_DRIVER=555.1 -e LD_LIBRARY_PATH=$lib demo /bin/true)
# The first run makes the mount points and the link in the image; both
# commands then find them there.
"${cdi[@]}" 2>/dev/null || { echo "the CDI run failed" >&2; exit 1; }
"${spelled[@]}" || { echo "the spelled-out run failed" >&2; exit 1; }

bench_alternate "$work" "$work/times" "${CDI_BENCH_ROUNDS:-1000}" 20 "${#cdi[@]}" "${cdi[@]}" \
  "${#spelled[@]}" "${spelled[@]}"
bench_alternate_ratio run.cdi-vs-flags 1.05 "$work/times" 0 1 "kestrune run --device VENDOR/CLASS=NAME" \
  "the same run in --device and -v flags"
