#!/usr/bin/env bash
# Static analysis of the tree: clang-format must leave every C++ file as it
# is, every include must follow the module drawing (check-modules.sh), and
# clang-tidy (the checks of .clang-tidy) must find nothing in the sources of
# the program. Uses the compile commands of the build in $1;
# LINT_JOBS limits how many clang-tidy processes run at once (default: all
# cores).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

# The compile commands are g++'s: clang 16 spells C++23 c++2b, and needs
# cmake/clang-expected.cfg for libstdc++ 12's <expected>.
clang_args=(-extra-arg=-std=c++2b "-extra-arg=--config=$PWD/cmake/clang-expected.cfg")

mapfile -t formatted < <(git ls-files -co --exclude-standard -- '*.cpp' '*.h' | grep -v '^build')
clang-format-16 --dry-run --Werror "${formatted[@]}"
echo "clang-format: ${#formatted[@]} files clean"

scripts/check-modules.sh
echo "modules: every include follows docs/design.md"

mapfile -t sources < <(git ls-files -co --exclude-standard -- 'src/*.cpp' | grep -v '_test\.cpp$')
run-clang-tidy-16 -p "$build" -j "${LINT_JOBS:-$(nproc)}" -quiet "${clang_args[@]}" "${sources[@]/#/$PWD/}" >"$build/clang-tidy.log" 2>&1 || {
  grep -E 'warning:|error:' "$build/clang-tidy.log" | sort -u >&2
  echo "clang-tidy: findings above" >&2
  exit 1
}
echo "clang-tidy: ${#sources[@]} files clean"
