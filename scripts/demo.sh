#!/usr/bin/env bash
# make demo: builds a small busybox root filesystem, packs it as
# BUILD/demo-rootfs.tar.gz, loads it as the image "demo" into the store
# BUILD/demo-store and runs a command in a sandbox made from it. Running it
# again reuses the image that is already there.
#
#   scripts/demo.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
bin=$build/kestrune
[ -x "$bin" ] || { echo "demo: $bin is missing; run make build first" >&2; exit 1; }

export KESTRUNE_HOME=$build/demo-store
archive=$build/demo-rootfs.tar.gz

if "$bin" images | grep -qx demo; then
  echo "== image demo is already in $KESTRUNE_HOME; not loading it again"
else
  echo "== building $archive from busybox"
  rootfs=$(mktemp -d "$build/demo-rootfs.XXXXXX")
  trap 'rm -rf "$rootfs"' EXIT
  "$(dirname "$0")/busybox-rootfs.sh" "$rootfs"
  echo 'root:x:0:0:root:/root:/bin/sh' >"$rootfs/etc/passwd"
  echo 'root:x:0:' >"$rootfs/etc/group"
  tar -czf "$archive" -C "$rootfs" .
  rm -rf "$rootfs"
  echo "== kestrune load -i $archive --name demo"
  "$bin" load -i "$archive" --name demo
fi

echo "== kestrune run --rm -v $PWD:/work -w /work demo sh -c ..."
set +e
out=$("$bin" run --rm -v "$PWD:/work" -w /work demo sh -c '
  echo "uid inside the sandbox: $(id -u) ($(id -un))"
  if touch /probe 2>/dev/null; then echo "root filesystem: WRITABLE"; else echo "root filesystem: read-only"; fi
  echo "current directory at /work: $(ls | head -n 5 | tr "\n" " ")..."
' 2>&1)
status=$?
set -e
printf '%s\n' "$out"
if [ $status -ne 0 ]; then
  echo "demo: the sandbox did not run (exit status $status); kestrune doctor tells why" >&2
  exit $status
fi
