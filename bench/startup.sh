#!/usr/bin/env bash
# Start-up cost of commands that only print: `kestrune version` against
# /bin/true (the default build, and the fully static one when it is built),
# and `kestrune images` against `ls -f` of the same directory, for an empty
# store and for one of 10,000 images. The commands of each row alternate
# invocation by invocation (bench/alternate.c).
#
#   STARTUP_BENCH_ROUNDS=500 bench/startup.sh   fewer rounds (default 3000) for a quick look
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bin=$(bench_kestrune)
bench_deps

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/empty/images" "$work/full/images"
(cd "$work/full/images" && seq -f 'image-%05g' 1 10000 | xargs mkdir)
rounds=${STARTUP_BENCH_ROUNDS:-3000}

# The fully static build (make static) has no dynamic loader to run.
commands=(2 "$bin" version 1 /bin/true)
if static=$(bench_kestrune_static 2>/dev/null); then commands+=(2 "$static" version); fi
bench_alternate "$work" "$work/version" "$rounds" 50 "${commands[@]}"
bench_alternate_ratio startup.version-vs-true 1.0 "$work/version" 0 1 "kestrune version" /bin/true
if [ -n "${static:-}" ]; then
  bench_alternate_ratio startup.static-version-vs-true 1.0 "$work/version" 2 1 "static kestrune version" /bin/true
fi

for store in empty full; do
  list=(env "KESTRUNE_HOME=$work/$store" "$bin" images)
  ls=(env "KESTRUNE_HOME=$work/$store" ls -f "$work/$store/images")
  n=$rounds
  [ $store = full ] && n=$((rounds / 10))
  bench_alternate "$work" "$work/$store.times" "$n" 10 "${#list[@]}" "${list[@]}" "${#ls[@]}" "${ls[@]}"
done
bench_alternate_ratio startup.images-empty-vs-ls 1.5 "$work/empty.times" 0 1 "kestrune images" "ls -f"
bench_alternate_ratio startup.images-10000-vs-ls 1.5 "$work/full.times" 0 1 "kestrune images" "ls -f"
