#!/usr/bin/env bash
# Writes the flags of the shell completions (completions/kestrune.bash and
# completions/_kestrune) from the flag tables, as the tree built in
# BUILD_DIR declares them: the part of each file between its "the flags"
# lines is replaced, the rest stays as it is. tests/release/completion.sh
# checks that both files hold what this writes.
#   scripts/completions.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
tool=$build/tests/flag_names
[ -x "$tool" ] || { echo "$tool is missing: build the tree with its tests (KESTRUNE_TESTS=ON)" >&2; exit 1; }

for shell in bash zsh; do
  file=completions/kestrune.bash
  [ "$shell" = zsh ] && file=completions/_kestrune
  block=$(mktemp)
  "$tool" "$shell" >"$block"
  begin=$(head -1 "$block")
  end=$(tail -1 "$block")
  if ! grep -qxF -- "$begin" "$file" || ! grep -qxF -- "$end" "$file"; then
    rm -f "$block"
    echo "$file has no lines \"$begin\" and \"$end\" to write between" >&2
    exit 1
  fi
  out=$(mktemp)
  while IFS= read -r line || [ -n "$line" ]; do
    if [ "$line" = "$begin" ]; then
      cat "$block"
      while IFS= read -r line && [ "$line" != "$end" ]; do :; done
    else
      printf '%s\n' "$line"
    fi
  done <"$file" >"$out"
  cat "$out" >"$file"
  rm -f "$block" "$out"
  echo "wrote the flags of $file"
done
