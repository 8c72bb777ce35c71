# The checks' tally, shared by the Slurm test scripts, in TAP: ok, not_ok,
# check and skip report one check each ("ok N - NAME", "not ok N - NAME" with
# details as "#" lines, "ok N - NAME # SKIP why"); summary prints the plan
# and a closing comment named after $tally_name, and fails when a check
# failed; skip_rest reports every check of $@ as skipped for the reason $1
# and ends the script with status 77, which CTest counts as skipped.
passed=0 failed=0 skipped=0

ok() {
  passed=$((passed + 1))
  echo "ok $((passed + failed + skipped)) - $1"
}
not_ok() {
  failed=$((failed + 1))
  echo "not ok $((passed + failed + skipped)) - $1"
  [ $# -gt 1 ] && printf '%s\n' "$2" | sed 's/^/#   /'
}
check() {
  if [ "$2" == "$3" ]; then ok "$1"; else
    not_ok "$1" "$(printf 'expected: %s\nactual:   %s' "$2" "$3")"
  fi
}
skip() {
  skipped=$((skipped + 1))
  echo "ok $((passed + failed + skipped)) - $1 # SKIP $2"
}
summary() {
  echo "1..$((passed + failed + skipped))"
  echo "# $tally_name: $passed passed, $failed failed, $skipped skipped"
  [ "$failed" -eq 0 ]
}
skip_rest() {
  local why=$1 name
  shift
  for name in "$@"; do skip "$name" "$why"; done
  summary
  exit 77
}
