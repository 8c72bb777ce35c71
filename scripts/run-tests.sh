#!/usr/bin/env bash
# Runs every test of the tree built in $1: unit and black-box tests through
# CTest, then the black-box suite again as an unprivileged user, since the
# tool's users are not root.
set -euo pipefail
build=${1:-build}

ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

if [ "$(id -u)" -eq 0 ]; then
  user=kestrune-test
  id "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/sh "$user"
  # The build tree may sit below a directory the user cannot enter: copy the
  # two binaries to a place it can.
  stage=$(mktemp -d /tmp/kestrune-unpriv.XXXXXX)
  trap 'rm -rf "$stage"' EXIT
  cp "$build/kestrune" "$build/tests/blackbox_test" "$stage/"
  chmod 755 "$stage"
  echo "== black-box tests as the unprivileged user $user"
  runuser -u "$user" -- env -i PATH="$PATH" HOME="$(getent passwd "$user" | cut -d: -f6)" \
    TMPDIR=/tmp KESTRUNE_BIN="$stage/kestrune" "$stage/blackbox_test" --gtest_brief=1
fi

# Release checks: man page, shell completions, make install, the static
# binary and the Debian package.
echo "== release checks"
"$(dirname "$0")/../tests/release/run.sh" "$build"
