#!/usr/bin/env bash
# Runs every benchmark script in this directory and prints one table of the
# ratios they measured against their targets.
#
#   bench/run-all.sh [BUILD_DIR] [STATIC_BUILD_DIR]
#
# Each script prints its figures as lines "RESULT <name> <ratio> <target>"
# (see lib.sh): the ratio is kestrune's time over a baseline measured in the
# same run, and the target is the largest ratio that counts as met. Other
# output of a script goes to standard error. The exit status is 1 when a
# script failed or a target was missed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
abs() { (cd "$1" 2>/dev/null && pwd) || echo "$1"; }
build=$(abs "${1:-$here/../build}")
static_build=$(abs "${2:-$here/../build-static}")
export KESTRUNE=${KESTRUNE:-$build/kestrune}
export KESTRUNE_STATIC=${KESTRUNE_STATIC:-$static_build/kestrune}

results=$(mktemp)
trap 'rm -f "$results"' EXIT
failed=()
for script in "$here"/*.sh; do
  case ${script##*/} in lib.sh | run-all.sh) continue ;; esac
  echo "== ${script##*/}" >&2
  out=$(bash "$script") || failed+=("${script##*/}")
  grep '^RESULT ' <<<"$out" >>"$results"
  grep -v '^RESULT ' <<<"$out" >&2
done

awk '
  BEGIN { printf "%-36s %8s  %-9s %s\n", "benchmark", "ratio", "target", "verdict"; bad = 0 }
  $1 == "RESULT" {
    verdict = ($3 + 0 <= $4 + 0) ? "met" : "MISSED"
    if (verdict != "met") bad = 1
    printf "%-36s %8.3f  %-9s %s\n", $2, $3, "<= " $4, verdict
  }
  END { exit bad }
' "$results"
missed=$?

for f in "${failed[@]}"; do echo "benchmark script failed: $f" >&2; done
[ ${#failed[@]} -eq 0 ] && [ $missed -eq 0 ]
