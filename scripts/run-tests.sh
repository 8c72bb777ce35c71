#!/usr/bin/env bash
# Runs every test of the tree built in $1, stage by stage, and ends with one
# line that adds them up:
#
#   unit+black-box  CTest: the unit tests and the black-box suite
#   unprivileged    the black-box suite again as a user who is not root
#   slurm           jobs under a single-node Slurm that the stage starts and
#                   stops, as root and as a user (skipped, saying why, where
#                   Slurm cannot run)
#   slurm-nodes     the cluster workflow on three Slurm nodes on this host,
#                   as a user (skipped likewise)
#   release         man page, completions, install, static binary, package
#   hardening       everything again under ASan/UBSan, short fuzzing runs
#   lint            clang-format and clang-tidy
#
# Every stage runs even when an earlier one failed; the status says whether
# all of them passed.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
logs=$(mktemp -d /tmp/kestrune-tests.XXXXXX)
trap 'rm -rf "$logs"' EXIT

passed=0 failed=0 skipped=0 stages_failed=()

# count_ctest LOG / count_gtest LOG / count_release LOG add a stage's figures.
count_ctest() {
  local total fail skip
  total=$(grep -oE 'tests failed out of [0-9]+' "$1" | tail -1 | grep -oE '[0-9]+$')
  fail=$(grep -oE '[0-9]+ tests failed out of' "$1" | tail -1 | grep -oE '^[0-9]+')
  skip=$(grep -cE '\(Skipped\)$' "$1")
  passed=$((passed + ${total:-0} - ${fail:-0} - skip)) failed=$((failed + ${fail:-0})) skipped=$((skipped + skip))
}
count_gtest() {
  local p f s
  p=$(grep -oE '^\[  PASSED  \] [0-9]+' "$1" | grep -oE '[0-9]+$' | tail -1)
  f=$(grep -oE '^\[  FAILED  \] [0-9]+ tests?, listed' "$1" | grep -oE '[0-9]+' | tail -1)
  s=$(grep -oE '^\[  SKIPPED \] [0-9]+ tests?,' "$1" | grep -oE '[0-9]+' | tail -1)
  passed=$((passed + ${p:-0})) failed=$((failed + ${f:-0})) skipped=$((skipped + ${s:-0}))
}
# count_summary PREFIX LOG: a closing "PREFIX: N passed, N failed, N skipped".
count_summary() {
  local line
  line=$(grep -E "^$1: [0-9]+ passed" "$2" | tail -1)
  [ -n "$line" ] || return 0
  read -r p f s < <(echo "$line" | grep -oE '[0-9]+' | tr '\n' ' ')
  passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
}
count_release() { count_summary release "$1"; }
count_slurm() { count_summary slurm "$1"; }
count_slurm_nodes() { count_summary slurm-nodes "$1"; }

count_fuzz() {
  local ok bad
  ok=$(grep -cE '^[a-z_]+_fuzz: ok ' "$1")
  bad=$(grep -cE '^[a-z_]+_fuzz: FAILED' "$1")
  passed=$((passed + ok)) failed=$((failed + bad))
}

# stage NAME COUNTER COMMAND...: runs one stage, its output shown and logged.
stage() {
  local name=$1 counter=$2
  shift 2
  echo "== $name"
  "$@" 2>&1 | tee "$logs/$name.log"
  local status=${PIPESTATUS[0]}
  [ "$counter" != - ] && "$counter" "$logs/$name.log"
  if [ "$status" -ne 0 ]; then
    stages_failed+=("$name")
    # A stage that failed without a failing test (a build error) still counts.
    grep -qE 'FAILED|failed' "$logs/$name.log" || failed=$((failed + 1))
  fi
}

stage unit+black-box count_ctest ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
if [ "$(id -u)" -eq 0 ]; then
  stage unprivileged count_gtest scripts/blackbox-as-user.sh "$build"
fi
stage slurm count_slurm tests/slurm/run.sh "$build"
stage slurm-nodes count_slurm_nodes tests/slurm/nodes.sh "$build"
stage release count_release tests/release/run.sh "$build"
stage hardening - scripts/hardening-tests.sh "$build"
count_ctest "$logs/hardening.log"
count_gtest "$logs/hardening.log"
count_fuzz "$logs/hardening.log"
stage lint - scripts/lint.sh "$build"

echo
if [ ${#stages_failed[@]} -ne 0 ]; then
  echo "failed stages: ${stages_failed[*]}"
fi
echo "total: $passed passed, $failed failed, $skipped skipped"
[ ${#stages_failed[@]} -eq 0 ]
