#!/usr/bin/env bash
# Static analysis of the tree: clang-format must leave every C++ file as it
# is, and clang-tidy (the checks of .clang-tidy) must find nothing in the
# sources of the program. Uses the compile commands of the build in $1.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

# g++ 12's <expected> is behind a concepts level that clang 16 does not
# announce although it implements what the header needs.
clang_args=(-extra-arg=-std=c++2b -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L)

mapfile -t formatted < <(git ls-files -co --exclude-standard -- '*.cpp' '*.h' | grep -v '^build')
clang-format-16 --dry-run --Werror "${formatted[@]}"
echo "clang-format: ${#formatted[@]} files clean"

mapfile -t sources < <(git ls-files -co --exclude-standard -- 'src/*.cpp' | grep -v '_test\.cpp$')
run-clang-tidy-16 -p "$build" -quiet "${clang_args[@]}" "${sources[@]/#/$PWD/}" >"$build/clang-tidy.log" 2>&1 || {
  grep -E 'warning:|error:' "$build/clang-tidy.log" | sort -u >&2
  echo "clang-tidy: findings above" >&2
  exit 1
}
echo "clang-tidy: ${#sources[@]} files clean"
