#!/usr/bin/env bash
# Runs the black-box suite of the tree built in $1 as the unprivileged user
# kestrune-test (created when missing), since the tool's users are not root.
# The build tree may sit below a directory that user cannot enter, so the two
# binaries, the script that makes the test images and the source of the probe
# the tests build are copied to one it can. ASAN_OPTIONS and UBSAN_OPTIONS
# pass on, and so do further arguments, to the test binary
# (scripts/blackbox-as-user.sh build --gtest_filter='Rmi.*' --gtest_repeat=20).
# KESTRUNE_TEST_BWRAP names a bwrap to run the suite against instead of the
# one on PATH (copied too, and put first on PATH), as the second pass of
# tests/stages does with Debian 12's first bubblewrap.
# Needs root; anyone else is told so, with the status 77 (skipped).
set -euo pipefail
build=$1
shift
if [ "$(id -u)" -ne 0 ]; then
  echo "1..0 # SKIP needs root, to run the suite as another user"
  exit 77
fi
user=kestrune-test
id "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/sh "$user"
stage=$(mktemp -d /tmp/kestrune-unpriv.XXXXXX)
trap 'rm -rf "$stage"' EXIT
chmod 755 "$stage"
cp "$build/kestrune" "$build/tests/blackbox_test" "$(dirname "$0")/busybox-rootfs.sh" \
  "$(dirname "$0")/../tests/probes/isolation_probe.c" "$stage/"
path=$PATH
if [ -n "${KESTRUNE_TEST_BWRAP:-}" ]; then
  mkdir "$stage/bin"
  cp "$KESTRUNE_TEST_BWRAP" "$stage/bin/bwrap"
  chmod 755 "$stage/bin" "$stage/bin/bwrap"
  path=$stage/bin:$PATH
fi
sanitizers=()
[ -n "${ASAN_OPTIONS:-}" ] && sanitizers+=("ASAN_OPTIONS=$ASAN_OPTIONS")
[ -n "${UBSAN_OPTIONS:-}" ] && sanitizers+=("UBSAN_OPTIONS=$UBSAN_OPTIONS")
runuser -u "$user" -- env -i PATH="$path" HOME="$(getent passwd "$user" | cut -d: -f6)" TMPDIR=/tmp \
  "${sanitizers[@]}" KESTRUNE_BIN="$stage/kestrune" \
  KESTRUNE_ROOTFS_SCRIPT="$stage/busybox-rootfs.sh" KESTRUNE_PROBE_SOURCE="$stage/isolation_probe.c" \
  "$stage/blackbox_test" --gtest_brief=1 "$@"
