# shellcheck shell=bash
# Shared helpers of the release checks; sourced by every script here.
# Each check reports one TAP line: "ok N - NAME", "not ok N - NAME" (with
# details below it as "#" lines) or "ok N - NAME # SKIP why", and appends its
# verdict to $RELEASE_RESULTS, which run.sh counts and numbers the checks by.
set -uo pipefail

RELEASE_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$RELEASE_DIR/../.." && pwd)
: "${RELEASE_RESULTS:=/dev/null}"
release_number=0

# verdict WORD: records one check's verdict and sets its TAP number.
verdict() {
  if [ -f "$RELEASE_RESULTS" ]; then
    echo "$1" >>"$RELEASE_RESULTS"
    release_number=$(grep -c '' "$RELEASE_RESULTS")
  else
    release_number=$((release_number + 1))
  fi
}
ok() {
  verdict pass
  echo "ok $release_number - $1"
}
not_ok() {
  verdict fail
  echo "not ok $release_number - $1"
  [ $# -gt 1 ] && printf '%s\n' "$2" | sed 's/^/#   /'
}
skip() {
  verdict skip
  echo "ok $release_number - $1 # SKIP $2"
}
# check NAME EXPECTED ACTUAL: passes when the two texts are equal.
check() {
  if [ "$2" == "$3" ]; then ok "$1"; else
    not_ok "$1" "$(printf 'expected: %s\nactual:   %s' "$2" "$3")"
  fi
}

# The build tree under test, as an absolute path, and its binary.
build_dir() {
  local b=${1:-build}
  [ -d "$b" ] || b=$REPO/$b
  (cd "$b" && pwd)
}

# Whether bwrap can build an unprivileged sandbox here (user namespaces).
sandbox_works() {
  command -v bwrap >/dev/null 2>&1 &&
    bwrap --unshare-user --unshare-pid --ro-bind / / --proc /proc --dev /dev true 2>/dev/null
}

# make_rootfs DIR: a tiny root filesystem (busybox) in DIR/rootfs, packed as
# DIR/tiny.tar and DIR/tiny.tar.gz. Fails when busybox is missing.
make_rootfs() {
  local dir=$1
  "$REPO/scripts/busybox-rootfs.sh" "$dir/rootfs" || return 1
  echo "tiny" >"$dir/rootfs/etc/hostname"
  tar -C "$dir/rootfs" -cf "$dir/tiny.tar" . && gzip -c "$dir/tiny.tar" >"$dir/tiny.tar.gz"
}

# flag_names BUILD_DIR: the names of the binary's flag tables, one
# "COMMAND accepted|refused NAME" line each, from the tool the build makes
# beside the tests. Fails when the build has none.
flag_names() {
  [ -x "$1/tests/flag_names" ] && "$1/tests/flag_names"
}

# spelled NAME WORDS: whether the space-separated WORDS hold the flag as -NAME
# or --NAME (the parser takes either).
spelled() {
  [[ " $2 " == *" -$1 "* || " $2 " == *" --$1 "* ]]
}
