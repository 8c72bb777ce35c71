#!/usr/bin/env bash
# Release checks of the tree built in BUILD_DIR: the man page, the shell
# completions, `make install`, the static binary and the Debian package, or
# only the scripts named (man completion install static deb).
#   tests/release/run.sh [BUILD_DIR [CHECK...]]
# Speaks TAP: one line per check and the plan at the end; exits 1 when a
# check failed or a script ended early, and 77 (skipped) when every check
# was skipped.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
shift
checks=("$@")
[ ${#checks[@]} -eq 0 ] && checks=(man completion install static deb)
results=$(mktemp)
trap 'rm -f "$results"' EXIT
export RELEASE_RESULTS=$results

early=0
for t in "${checks[@]}"; do
  echo "# release: $t"
  if ! bash "$here/$t.sh" "$build"; then
    echo "not ok $(($(grep -c '' "$results") + 1)) - $t.sh ended early"
    echo fail >>"$results"
    early=1
  fi
done

total=$(grep -c '' "$results")
passed=$(grep -cx pass "$results")
failed=$(grep -cx fail "$results")
skipped=$(grep -cx skip "$results")
echo "1..$total"
echo "# release: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ] && [ $early -eq 0 ] || exit 1
[ "$total" -gt 0 ] && [ "$skipped" -eq "$total" ] && exit 77
exit 0
