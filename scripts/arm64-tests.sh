#!/usr/bin/env bash
# The arm64 stage of `make test` on an x86-64 host: kestrune cross-built for
# aarch64 with Debian's cross compiler and arm64 libraries
# (cmake/aarch64-linux-gnu.cmake), run under qemu-aarch64-static, the
# user-mode emulator. The native tree under test is $1.
#
#   static  `make static-arm64` in ARM64_STATIC_BUILD (default
#           $1-static-arm64): one static aarch64 file, which answers as
#           the native build does
#   unit    the unit tests cross-built in ARM64_BUILD (default $1-arm64)
#           and run under the emulator, the start program's and the
#           filter's among them, but for those that need what user-mode
#           emulation lacks (below)
#
# ARM64_PARTS picks the parts (default "static unit"). The black-box suite
# cannot run here: a sandbox needs the kernel's seccomp for the aarch64 ABI,
# and the emulator passes every call to the host's x86-64 one. Skipped,
# saying why, on another host or without the tools (scripts/install-deps.sh
# arm64 installs them).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
arm64_build=${ARM64_BUILD:-$build-arm64}
static_build=${ARM64_STATIC_BUILD:-$build-static-arm64}
parts=${ARM64_PARTS:-static unit}
jobs=$(nproc)
qemu='qemu-aarch64-static'

# The unit tests that need what qemu-user (7.2, Debian 12's) lacks, as
# CTest name patterns, by what they need. They run in the native stages, and
# on an aarch64 host, in full.
needs_what_qemu_lacks=(
  # openat2, the lookups confined to an image's root: qemu has no such call
  'OpenAt2\.' 'Files\.(EntryParentsAreMadeInsideTheRoot|DeepWalksHoldFewDescriptors|LookupInRootChangesNothing)$'
  'Assemble\.' 'EnsureMountpoints\.' 'TopEntries\.' 'Launch\.' 'Step\.'
  # a child that shares our memory until it runs its program (clone with
  # CLONE_VM and CLONE_VFORK): qemu forks instead, so a program that cannot
  # be run is not reported back
  'Spawn\.FailuresKeepTheirPrintedForms$' 'Proc\.RunCombinedCapturesInOrderAndDecodesStatus$'
  # a seccomp filter loaded into the kernel: qemu refuses to load one
  # (FilterProgram runs the same filter in an interpreter instead)
  'Filter\.'
)

if [ "$(uname -m)" != x86_64 ]; then
  echo "1..0 # SKIP the arm64 stage cross-builds on x86-64 hosts; on $(uname -m) the native stages test kestrune"
  exit 77
fi
for tool in aarch64-linux-gnu-g++ "$qemu"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "1..0 # SKIP no $tool here; scripts/install-deps.sh arm64 installs it"
    exit 77
  fi
done

run_static() {
  echo "== make static-arm64 in $static_build"
  make static-arm64 STATIC_ARM64_BUILD="$static_build" || return 1
  local bin=$static_build/kestrune status=0 headers
  headers=$(readelf -hlW "$bin")
  if ! grep -q 'Machine:.*AArch64' <<<"$headers" || grep -qE 'INTERP|DYNAMIC' <<<"$headers"; then
    echo "$bin is not one static aarch64 file:" >&2
    grep -E 'Machine|INTERP|DYNAMIC' <<<"$headers" >&2
    status=1
  fi
  # Answers, statuses and messages as the native build's, in an empty store.
  local store args words ours theirs
  store=$(mktemp -d /tmp/kestrune-arm64.XXXXXX)
  for args in "version" "help" "" "images" "load" "run --rm" "rmi none"; do
    read -ra words <<<"$args"
    ours=$(env -i PATH=/usr/bin:/bin KESTRUNE_HOME="$store" "$qemu" "$bin" "${words[@]}" 2>&1 </dev/null; echo "status $?")
    theirs=$(env -i PATH=/usr/bin:/bin KESTRUNE_HOME="$store" "$build/kestrune" "${words[@]}" 2>&1 </dev/null; echo "status $?")
    if [ "$ours" = "$theirs" ]; then
      echo "kestrune ${args:-(no arguments)}: as the native build ($(head -1 <<<"$ours"))"
    else
      printf 'kestrune %s under %s:\n%s\nthe native build:\n%s\n' "$args" "$qemu" "$ours" "$theirs" >&2
      status=1
    fi
  done
  rm -rf "$store"
  return $status
}

run_unit() {
  echo "== unit tests cross-built in $arm64_build, run under $qemu"
  # Called where a failure only sets the status (set -e does not stop it
  # there), so each step says for itself that it failed.
  cmake -S . -B "$arm64_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
    -DKESTRUNE_WERROR=ON >/dev/null || return 1
  cmake --build "$arm64_build" -j "$jobs" || return 1
  local excluded
  excluded=$(IFS='|' && echo "${needs_what_qemu_lacks[*]}")
  if ! ctest --test-dir "$arm64_build" -L unit -E "^($excluded)" --no-tests=error --output-on-failure -j "$jobs"; then
    echo "A test that needs what the emulator lacks (see the failure) belongs in the list in $0." >&2
    return 1
  fi
}

status=0
for part in $parts; do
  case $part in
    static) run_static || status=1 ;;
    unit) run_unit || status=1 ;;
    *) echo "unknown part: $part" >&2; exit 2 ;;
  esac
done
exit $status
