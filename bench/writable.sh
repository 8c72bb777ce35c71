#!/usr/bin/env bash
# A run on a writable root (--writable-tmpfs: an overlay on the image, its
# upper layer a tmpfs of bwrap's) against the same run on the read-only
# root: `kestrune run --rm [--writable-tmpfs] --tmpfs /scratch demo /bin/true`
# on one store, alternating invocation by invocation (bench/alternate.c);
# the medians are compared (target: within 1.15). Needs a bwrap with the
# overlay (0.9.0 or later) and a kernel that mounts it in a user namespace.
#
#   bench/writable.sh                (KESTRUNE names the binary; default build/kestrune)
#   WRITABLE_BENCH_ROUNDS=200 bench/writable.sh   fewer rounds (default 1000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bin=$(bench_kestrune)
bench_deps

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$here/../scripts/busybox-rootfs.sh" "$work/store/images/demo/rootfs"
echo '{}' >"$work/store/images/demo/image.json"
writable=(env "KESTRUNE_HOME=$work/store" "$bin" run --rm --writable-tmpfs --tmpfs /scratch demo /bin/true)
normal=(env "KESTRUNE_HOME=$work/store" "$bin" run --rm --tmpfs /scratch demo /bin/true)
# The normal run makes its mount points once; the writable one never does.
"${normal[@]}"
"${writable[@]}" || { echo "this host cannot run --writable-tmpfs" >&2; exit 1; }

bench_alternate "$work" "$work/times" "${WRITABLE_BENCH_ROUNDS:-1000}" 20 "${#writable[@]}" "${writable[@]}" \
  "${#normal[@]}" "${normal[@]}"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
bench_alternate_ratio run.writable-tmpfs-vs-normal 1.15 "$work/times" 0 1 "run with --writable-tmpfs" "normal run"
