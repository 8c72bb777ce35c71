#!/usr/bin/env bash
# The module drawing of docs/design.md, checked: a file in src/MODULE
# includes headers of another module only when MODULE links it (the DEPS of
# kestrune_module in src/MODULE/CMakeLists.txt), and of a module other than
# the sys floor only its public header, OTHER/OTHER.h. Prints each include
# that breaks the drawing and fails; silent when there is none.
set -euo pipefail
cd "$(dirname "$0")/../src"
status=0
for dir in */; do
  module=${dir%/}
  [ -f "$module/CMakeLists.txt" ] || continue
  deps=" $(sed -n "s/^kestrune_module($module DEPS \([^)]*\)).*/\1/p" "$module/CMakeLists.txt") "
  while IFS=: read -r file line other header; do
    [ "$other" = "$module" ] && continue
    if [[ "$deps" != *" $other "* ]]; then
      echo "src/$file:$line: $module does not link $other: #include \"$other/$header\"" >&2
      status=1
    elif [ "$other" != sys ] && [ "$header" != "$other.h" ]; then
      echo "src/$file:$line: only $other/$other.h is $other's public header: #include \"$other/$header\"" >&2
      status=1
    fi
  done < <(grep -rnoE '^#include "[a-z]+/[^"]+"' "$module" --include='*.cpp' --include='*.h' |
             sed -E 's|^([^:]+):([0-9]+):#include "([a-z]+)/([^"]+)"$|\1:\2:\3:\4|')
done
exit $status
