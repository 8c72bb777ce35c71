#!/usr/bin/env bash
# Start-up cost of commands that only print: `kestrune version` against
# /bin/true, and `kestrune images` against `ls -f` of the same directory,
# for an empty store and for one of 10,000 images.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bin=$(bench_kestrune)
bench_deps

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/empty/images" "$work/full/images"
(cd "$work/full/images" && seq -f 'image-%05g' 1 10000 | xargs mkdir)

hf() { hyperfine -N --warmup 20 --style none "$@" >/dev/null 2>&1; }

hf --min-runs 300 --export-json "$work/version.json" "$bin version" "/bin/true"
bench_ratio startup.version-vs-true 1.0 "$work/version.json"

# The fully static build (make static) has no dynamic loader to run.
if static=$(bench_kestrune_static 2>/dev/null); then
  hf --min-runs 300 --export-json "$work/static.json" "$static version" "/bin/true"
  bench_ratio startup.static-version-vs-true 1.0 "$work/static.json"
fi

hf --min-runs 300 --export-json "$work/empty.json" "env KESTRUNE_HOME=$work/empty $bin images" "env KESTRUNE_HOME=$work/empty ls -f $work/empty/images"
bench_ratio startup.images-empty-vs-ls 1.5 "$work/empty.json"

hf --min-runs 100 --export-json "$work/full.json" \
  "env KESTRUNE_HOME=$work/full $bin images" "env KESTRUNE_HOME=$work/full ls -f $work/full/images"
bench_ratio startup.images-10000-vs-ls 1.5 "$work/full.json"
