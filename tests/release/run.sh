#!/usr/bin/env bash
# Release checks of the tree built in BUILD_DIR: the man page, the shell
# completions, `make install`, the static binary and the Debian package.
#   tests/release/run.sh [BUILD_DIR]
# Prints one line per check and a closing "N passed, N failed, N skipped";
# exits 1 when a check failed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
results=$(mktemp)
trap 'rm -f "$results"' EXIT
export RELEASE_RESULTS=$results

for t in man completion install static deb; do
  echo "== release: $t"
  if ! bash "$here/$t.sh" "$build"; then
    echo "FAIL: $t.sh ended early"
    echo fail >>"$results"
  fi
done

passed=$(grep -cx pass "$results")
failed=$(grep -cx fail "$results")
skipped=$(grep -cx skip "$results")
echo "release: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
