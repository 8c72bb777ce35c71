#!/usr/bin/env bash
# What copying a sandbox's output to the terminal costs: `kestrune run`
# whose standard output is a terminal (made by script(1), as at a user's
# shell), the command writing 100 MB of 100-byte lines to it, against the
# same run of another kestrune binary, the one before the private terminal
# (that build handed the sandbox the terminal itself). Both runs go through
# the same `script`, which copies the terminal's output to /dev/null; the
# commands alternate invocation by invocation (bench/alternate.c) and the
# median times are compared (target: within 1.05).
#
#   KESTRUNE_BASE=/tmp/base/kestrune bench/tty.sh
#                            (KESTRUNE names the binary under test, default
#                            build/kestrune; without KESTRUNE_BASE nothing is
#                            measured)
#   TTY_BENCH_ROUNDS=10 ...  fewer rounds (default 30) for a quick look
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bin=$(bench_kestrune)
if [ -z "${KESTRUNE_BASE:-}" ]; then
  echo "bench/tty.sh: set KESTRUNE_BASE to the kestrune binary to compare with; nothing measured" >&2
  exit 0
fi
base=$(bench_binary "$KESTRUNE_BASE" - - KESTRUNE_BASE)
bench_deps
command -v script >/dev/null || { echo "bench/tty.sh needs script (util-linux)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export KESTRUNE_HOME=$work/store
"$here/../scripts/busybox-rootfs.sh" "$KESTRUNE_HOME/images/demo/rootfs"
echo '{}' >"$KESTRUNE_HOME/images/demo/image.json"
mkdir "$work/data"
yes "$(printf '%099d' 0)" | head -c 100000000 >"$work/data/out.txt" || true
[ "$(stat -c %s "$work/data/out.txt")" -eq 100000000 ] || { echo "could not write the 100 MB" >&2; exit 1; }

run() { printf '%q run --rm -v %q:/data:ro demo cat /data/out.txt' "$1" "$work/data"; }
script -qec "$(run "$bin")" /dev/null >/dev/null || { echo "kestrune run under script failed" >&2; exit 1; }
script -qec "$(run "$base")" /dev/null >/dev/null || { echo "the base's run under script failed" >&2; exit 1; }
bench_alternate "$work" "$work/times" "${TTY_BENCH_ROUNDS:-30}" 2 \
  4 script -qec "$(run "$bin")" /dev/null 4 script -qec "$(run "$base")" /dev/null
bench_alternate_ratio tty.100mb-to-terminal-vs-base 1.05 "$work/times" 0 1 "kestrune run, 100 MB to a terminal" \
  "the base's run"
