#!/usr/bin/env bash
# Start-up of the fully static binary against the regular (dynamically
# linked) one, both running `kestrune version`. Linking statically saves the
# dynamic loader's work, so the static binary should start no slower.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
dynamic=$(bench_kestrune)
static=$(bench_kestrune_static)
bench_deps

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

hyperfine -N --warmup 20 --min-runs 300 --style none --export-json "$work/static.json" \
  "$static version" "$dynamic version" >/dev/null 2>&1
bench_ratio static.version-vs-dynamic 1.0 "$work/static.json"
