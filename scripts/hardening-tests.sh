#!/usr/bin/env bash
# The hardening runs that `make test` adds to the ordinary tests of the tree
# in $1:
#
#   asan  the whole tree built again with AddressSanitizer and UBSan in
#         $1-asan, and every unit and black-box test run there (the black-box
#         suite also as an unprivileged user, as `make test` does); any
#         sanitizer report fails the run, even one from a process whose
#         failure a test did not look at.
#   fuzz  the libFuzzer targets of fuzz/ built with clang in $1-fuzz, each
#         run for FUZZ_SECONDS (default 5) from its committed corpus.
#
# HARDENING_PARTS picks the parts (default "asan fuzz"). New inputs that
# the fuzzers find stay in $1-fuzz/corpus, crashes in $1-fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
asan_build=${ASAN_BUILD:-$build-asan}
fuzz_build=${FUZZ_BUILD:-$build-fuzz}
parts=${HARDENING_PARTS:-asan fuzz}
fuzz_seconds=${FUZZ_SECONDS:-5}
jobs=$(nproc)

scratch=$(mktemp -d /tmp/kestrune-hardening.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# LeakSanitizer stops the process with ptrace to scan it; where a sandbox
# forbids that, it dies with an error of its own instead of finding leaks.
# A deliberate leak shows which of the two happens here.
leak_detection() {
  printf '#include <cstdlib>\nint main() { void* volatile p = std::malloc(64); p = nullptr; return 0; }\n' \
    >"$scratch/leak.cpp"
  g++ -fsanitize=address -g "$scratch/leak.cpp" -o "$scratch/leak"
  if ASAN_OPTIONS=detect_leaks=1 "$scratch/leak" 2>&1 | grep -q 'detected memory leaks'; then
    echo 1
  else
    echo "LeakSanitizer cannot work here (ptrace is not allowed); leaks go unchecked" >&2
    echo 0
  fi
}

run_asan() {
  scripts/install-deps.sh build test
  echo "== AddressSanitizer and UBSan build in $asan_build"
  # g++ 12 warns about uninitialized members inside libstdc++'s <regex> and
  # <functional> once the sanitizers are on; the warning is known to be false
  # under instrumentation, and the ordinary build still has it as an error.
  cmake -S . -B "$asan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_SANITIZE=ON \
    -DKESTRUNE_WERROR=ON -DCMAKE_CXX_FLAGS=-Wno-maybe-uninitialized >/dev/null
  cmake --build "$asan_build" -j "$jobs"

  # Every instrumented process writes its report to a file here as well as
  # aborting, so that a report cannot hide behind an expected failure.
  local reports="$scratch/reports"
  mkdir -m 1777 "$reports"
  local leaks
  leaks=$(leak_detection)
  export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=$leaks:log_path=$reports/asan"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"

  local status=0
  ctest --test-dir "$asan_build" --output-on-failure -j "$jobs" || status=1

  if [ "$(id -u)" -eq 0 ]; then
    # The user writes its reports below $scratch too.
    chmod 755 "$scratch"
    echo "== black-box tests under the sanitizers as the unprivileged user"
    scripts/blackbox-as-user.sh "$asan_build" || status=1
  fi

  if [ -n "$(ls -A "$reports")" ]; then
    echo "== sanitizer reports" >&2
    for r in "$reports"/*; do
      echo "-- $r" >&2
      cat "$r" >&2
    done
    status=1
  fi
  unset ASAN_OPTIONS UBSAN_OPTIONS
  return $status
}

run_fuzz() {
  scripts/install-deps.sh fuzz
  echo "== fuzz targets in $fuzz_build, ${fuzz_seconds}s each"
  cmake -S fuzz -B "$fuzz_build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
  # A target that does not build must not be fuzzed as an earlier build left it.
  if ! cmake --build "$fuzz_build" -j "$jobs"; then
    echo "the fuzz targets do not build" >&2
    return 1
  fi
  mkdir -p "$fuzz_build/artifacts"
  local status=0 target
  while read -r target; do
    mkdir -p "$fuzz_build/corpus/$target"
    # The first directory takes the new inputs; the committed corpus is only read.
    if "$fuzz_build/$target" -max_total_time="$fuzz_seconds" -print_final_stats=0 \
      -artifact_prefix="$fuzz_build/artifacts/$target-" \
      "$fuzz_build/corpus/$target" "fuzz/corpus/$target" >"$fuzz_build/$target.log" 2>&1; then
      echo "$target: ok ($(grep -Eo '^#[0-9]+' "$fuzz_build/$target.log" | tail -1 | tr -d '#') runs)"
    else
      echo "$target: FAILED, see $fuzz_build/$target.log" >&2
      grep -E -A12 'property violated|ERROR:|runtime error' "$fuzz_build/$target.log" | head -40 >&2 || true
      status=1
    fi
  done <"$fuzz_build/targets.txt"
  return $status
}

status=0
for part in $parts; do
  case $part in
    asan) run_asan || status=1 ;;
    fuzz) run_fuzz || status=1 ;;
    *) echo "unknown part: $part" >&2; exit 2 ;;
  esac
done
exit $status
