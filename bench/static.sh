#!/usr/bin/env bash
# Start-up of the fully static binary against the regular (dynamically
# linked) one, both running `kestrune version`, alternating invocation by
# invocation (bench/alternate.c). Linking statically saves the dynamic
# loader's work, so the static binary should start no slower.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
dynamic=$(bench_kestrune)
static=$(bench_kestrune_static)
bench_deps

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bench_alternate "$work" "$work/times" "${STATIC_BENCH_ROUNDS:-3000}" 50 2 "$static" version 2 "$dynamic" version
bench_alternate_ratio static.version-vs-dynamic 1.0 "$work/times" 0 1 "static kestrune version" "kestrune version"
