# The checks' tally, shared by the Slurm test scripts: ok, not_ok and check
# count one check each; summary prints the closing line that
# scripts/run-tests.sh adds up, named after $tally_name, and fails when a
# check failed.
passed=0 failed=0 skipped=0

ok() {
  echo "ok: $1"
  passed=$((passed + 1))
}
not_ok() {
  echo "FAIL: $1"
  [ $# -gt 1 ] && printf '%s\n' "$2" | sed 's/^/    /'
  failed=$((failed + 1))
}
check() {
  if [ "$2" == "$3" ]; then ok "$1"; else
    not_ok "$1" "$(printf 'expected: %s\nactual:   %s' "$2" "$3")"
  fi
}
summary() {
  echo "$tally_name: $passed passed, $failed failed, $skipped skipped"
  [ "$failed" -eq 0 ]
}
