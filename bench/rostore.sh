#!/usr/bin/env bash
# A run from a store the user may not write, whose new mount point is made on
# a tmpfs root holding the image's top-level entries, against a normal run
# of the same image from a store that took its mount points on the first run:
# `kestrune run --rm --tmpfs /scratch demo /bin/true` in both, alternating
# invocation by invocation (bench/alternate.c); the medians are compared
# (target: within 1.2). The store that cannot be written is a copy of the
# other on a read-only bind mount, in a mount namespace of this script's own
# when it runs as root (who writes everywhere else), or made read-only by
# its modes otherwise.
#
#   bench/rostore.sh                (KESTRUNE names the binary; default build/kestrune)
#   ROSTORE_BENCH_ROUNDS=200 bench/rostore.sh   fewer rounds (default 1000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bin=$(bench_kestrune)
if [ "$(id -u)" = 0 ] && [ -z "${ROSTORE_BENCH_NS:-}" ]; then
  exec env ROSTORE_BENCH_NS=1 unshare -m --propagation private bash "$0" "$@"
fi
bench_deps

work=$(mktemp -d)
# Under set -e a failing command ends the trap, and the script, with its
# status: the read-only copy is unmounted before its modes are given back.
trap 'umount "$work/ro" 2>/dev/null || true; chmod -R u+w "$work" 2>/dev/null || true; rm -rf "$work"' EXIT
"$here/../scripts/busybox-rootfs.sh" "$work/rw/images/demo/rootfs"
echo '{}' >"$work/rw/images/demo/image.json"
cp -a "$work/rw" "$work/ro"
if [ "$(id -u)" = 0 ]; then
  mount --bind -o ro "$work/ro" "$work/ro"
else
  chmod -R a-w "$work/ro"
fi
ro=(env "KESTRUNE_HOME=$work/ro" "$bin" run --rm --tmpfs /scratch demo /bin/true)
rw=(env "KESTRUNE_HOME=$work/rw" "$bin" run --rm --tmpfs /scratch demo /bin/true)
# The first run makes the writable store's mount points; the other one
# cannot take any.
"${rw[@]}"
"${ro[@]}"
[ ! -e "$work/ro/images/demo/rootfs/scratch" ] || { echo "the read-only store was written" >&2; exit 1; }

bench_alternate "$work" "$work/times" "${ROSTORE_BENCH_ROUNDS:-1000}" 20 "${#ro[@]}" "${ro[@]}" "${#rw[@]}" "${rw[@]}"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
bench_alternate_ratio run.readonly-store-vs-normal 1.2 "$work/times" 0 1 "run from a read-only store" "normal run"
