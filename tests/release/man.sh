#!/usr/bin/env bash
# The man page renders without a single groff warning and documents what the
# binary offers: every command and flag of the usage text, the reasons of the
# refused flags, and the version.
source "$(dirname "$0")/lib.sh"
build=$(build_dir "${1:-build}")
bin=$build/kestrune
page=$REPO/man/kestrune.1

if ! command -v man >/dev/null || ! command -v groff >/dev/null; then
  skip "man page" "man or groff missing; scripts/install-deps.sh installs them"
  exit 0
fi

warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
check "man -l --warnings prints no warning" "" "$warnings"
# groff's full warning set, which man's default leaves out.
warnings=$(groff -man -wall -z -Tutf8 "$page" 2>&1)
check "groff -wall prints no warning" "" "$warnings"

# The rendered text, with the line breaks and hyphenation of formatting
# undone, so that phrases can be searched for.
text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -E UTF-8 -l "$page" 2>/dev/null | col -b | tr -s ' \n' '  ')

version=$("$bin" version | sed 's/^kestrune //')
th_version=$(sed -n 's/^\.TH [^"]*"kestrune \([^"]*\)".*/\1/p' "$page" | sed 's/\\-/-/g')
check "the man page names the binary's version" "$version" "$th_version"

# Every command of the usage text, and every flag of the binary's tables,
# has its entry.
usage=$("$bin" help)
if ! names=$(flag_names "$build"); then
  not_ok "the build has the flag tables' names" "$build/tests/flag_names is missing; build with KESTRUNE_TESTS=ON"
fi
missing=
for w in $(printf '%s\n' "$usage" | sed -n 's/^  kestrune \([a-z]*\).*/\1/p'); do
  grep -qF -- " $w" <<<"$text" || missing+=" $w"
done
check "every command of the usage text is documented" "" "${missing# }"
missing=
while read -r command kind w; do
  [ "$kind" = accepted ] || continue
  grep -qF -- " -$w" <<<"$text" || grep -qF -- " --$w" <<<"$text" || missing+=" $command:$w"
done <<<"$names"
check "every flag of run and load is documented" "" "${missing# }"

# The refused flags carry the reasons that the binary prints.
missing=
for flag in $(awk '$1 == "run" && $2 == "refused" { print $3 }' <<<"$names"); do
  reason=$("$bin" run --"$flag" 2>&1 | sed -n 's/.* is not supported: //p')
  if [ -z "$reason" ] || ! grep -qF -- "$reason" <<<"$text"; then
    missing+=" --$flag(${reason:-no reason printed})"
  fi
done
check "refused-flag reasons match the binary" "" "${missing# }"
