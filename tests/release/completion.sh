#!/usr/bin/env bash
# The bash and zsh completions offer the right words at each place of a
# command line: subcommands, the flags of run, load and save as their flag
# tables declare them, image names from `kestrune images` for run and rmi,
# archives after -i, directories for doctor. A fake kestrune on PATH lists
# the images, so no store is needed.
source "$(dirname "$0")/lib.sh"
build=$(build_dir "${1:-build}")
bin=$build/kestrune

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/cwd/sub.d" "$work/cwd/other"
cat >"$work/bin/kestrune" <<'FAKE'
#!/bin/sh
[ "$1" = images ] && printf 'alpine\nalpine-edge\ndebian-12\n' && exit 0
exit 125
FAKE
chmod +x "$work/bin/kestrune"
touch "$work/cwd/"{base.tar,Deb.TAR.ZST,old.tgz,notes.txt,run.sh}

# Each case: the words of the command line (the last one is being completed,
# "" for a new word), then "=>" and the expected suggestions, sorted.
cases=(
  'kestrune ""                       => doctor help images inspect load rmi run save version'
  'kestrune lo                       => load'
  'kestrune run -                    => --cdi-spec-dir --device --env --env-file --interactive --rm --tmpfs --tty --volume --workdir --writable-tmpfs -e -i -it -t -ti -v -w'
  'kestrune run --rm -it ""          => alpine alpine-edge debian-12'
  'kestrune run --w                  => --workdir --writable-tmpfs'
  'kestrune run --rm ""              => alpine alpine-edge debian-12'
  'kestrune run --rm al              => alpine alpine-edge'
  'kestrune run --rm -v /a : /b ""   => alpine alpine-edge debian-12'
  'kestrune run --rm -w /src -e X=1 d => debian-12'
  'kestrune run --rm -- ""           => alpine alpine-edge debian-12'
  'kestrune run --rm -w ""           =>'
  'kestrune run --rm --tmpfs ""      =>'
  'kestrune run --rm --device o      => old.tgz other'
  'kestrune run --rm --cdi-spec-dir "" => other sub.d'
  'kestrune run --rm --cdi-spec-dir x "" => alpine alpine-edge debian-12'
  'kestrune run --rm -v /a : ""      =>'
  'kestrune run --rm -v /a : /b : r  => ro rw'
  'kestrune run --rm -v o            => old.tgz other'
  'kestrune run --rm -e KT_COMPL     => KT_COMPLETION_VAR'
  'kestrune run --rm alpine ""       => Deb.TAR.ZST base.tar notes.txt old.tgz other run.sh sub.d'
  'kestrune run --rm alpine -        =>'
  'kestrune load ""                  => --if-missing --input --name --replace --tls-verify -i'
  'kestrune load --tls-verify = ""   => false true'
  'kestrune load --tls-verify = f    => false'
  'kestrune load -i ""               => Deb.TAR.ZST base.tar old.tgz other sub.d'
  'kestrune load --input = ""        => Deb.TAR.ZST base.tar old.tgz other sub.d'
  'kestrune load --name x -i b       => base.tar'
  'kestrune load -i base.tar --n     => --name'
  'kestrune load -i base.tar extra "" =>'
  'kestrune save ""                  => alpine alpine-edge debian-12'
  'kestrune save -                   => --output -o'
  'kestrune save alpine -o ""        => Deb.TAR.ZST base.tar notes.txt old.tgz other run.sh sub.d'
  'kestrune save -o n ""             => alpine alpine-edge debian-12'
  'kestrune save alpine ""           =>'
  'kestrune doctor ""                => other sub.d'
  'kestrune doctor /tmp ""           =>'
  'kestrune rmi ""                   => alpine alpine-edge debian-12'
  'kestrune rmi alpine de            => debian-12'
  'kestrune inspect ""               => alpine alpine-edge debian-12'
  'kestrune images ""                =>'
  'kestrune version ""               =>'
)

# --- bash ---------------------------------------------------------------
bash_complete() {  # the words, as in a case; prints the sorted suggestions
  (
    cd "$work/cwd" || exit 1
    export PATH="$work/bin:$PATH" KT_COMPLETION_VAR=1
    # shellcheck disable=SC1091
    source "$REPO/completions/kestrune.bash"
    eval "COMP_WORDS=($1)"
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _kestrune
    [ ${#COMPREPLY[@]} -gt 0 ] && printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'
  )
}

registered=$(bash -c "source '$REPO/completions/kestrune.bash' && complete -p kestrune" 2>&1)
check "bash: the completion registers for kestrune" "complete -F _kestrune kestrune" "$registered"
for c in "${cases[@]}"; do
  cline=$(sed 's/ *=>.*//' <<<"$c")
  expected=$(sed 's/.*=> *//' <<<"$c")
  check "bash: $cline" "$expected" "$(bash_complete "$cline")"
done

# File names are offered as they are, never expanded as patterns.
mkdir "$work/glob" && touch "$work/glob/"{'a*.tar',ab.tar}
check "bash: a file name with a pattern character comes back once, as itself" \
  "$work/glob/a*.tar $work/glob/ab.tar" "$(bash_complete "kestrune load -i $work/glob/a")"

# The flags of both completions are the ones the flag tables make of
# themselves; scripts/completions.sh writes them.
for shell in bash zsh; do
  file=$REPO/completions/kestrune.bash
  [ "$shell" = zsh ] && file=$REPO/completions/_kestrune
  if ! want=$("$build/tests/flag_names" "$shell"); then
    not_ok "$shell: the flags come from the flag tables" "$build/tests/flag_names $shell failed; build with KESTRUNE_TESTS=ON"
    continue
  fi
  have=$(sed -n "\|^$(head -1 <<<"$want")\$|,\|^$(tail -1 <<<"$want")\$|p" "$file")
  if [ "$have" == "$want" ]; then
    ok "$shell: the flags come from the flag tables"
  else
    not_ok "$shell: the flags come from the flag tables" \
      "$(diff <(printf '%s\n' "$have") <(printf '%s\n' "$want"); echo "scripts/completions.sh $build writes them")"
  fi
done

# Every flag of the binary's tables is offered, in one of its spellings, and
# so is every subcommand of the usage text.
if ! names=$(flag_names "$build"); then
  not_ok "the build has the flag tables' names" "$build/tests/flag_names is missing; build with KESTRUNE_TESTS=ON"
fi
for command in run load save; do
  offered=$(bash_complete "kestrune $command -")
  missing=
  for w in $(awk -v c="$command" '$1 == c && $2 == "accepted" { print $3 }' <<<"$names"); do
    spelled "$w" "$offered" || missing+=" $w"
  done
  check "bash: every flag of $command is offered" "" "${missing# }"
done
usage=$("$bin" help)
commands=$(sed -n 's/^  kestrune \([a-z]*\).*/\1/p' <<<"$usage" | tr '\n' ' ')
offered=" $(bash_complete 'kestrune ""') "
missing=
for w in $commands; do [[ $offered == *" $w "* ]] || missing+=" $w"; done
check "bash: every command of the usage text is offered" "" "${missing# }"

# --- zsh ----------------------------------------------------------------
if ! command -v zsh >/dev/null; then
  skip "zsh completion" "zsh missing; scripts/install-deps.sh installs it"
  exit 0
fi
check "zsh: the completion function parses" "" "$(zsh -n "$REPO/completions/_kestrune" 2>&1)"

# Every flag of the tables has its entry in the function.
missing=
while read -r command kind w; do
  [ "$kind" = accepted ] || continue
  grep -qE -- "(^|[^a-z0-9-])--?$w([^a-z0-9-]|\$)" "$REPO/completions/_kestrune" || missing+=" $command:$w"
done <<<"$names"
check "zsh: every flag of run, load and save is known" "" "${missing# }"

# zsh completes only inside its line editor: drive an interactive zsh on a
# pseudo-terminal and record every match that the completion adds.
zcases=()
for c in "${cases[@]}"; do
  cline=$(sed 's/ *=>.*//' <<<"$c")
  expected=$(sed 's/.*=> *//' <<<"$c")
  # zsh sees the line as typed: glue bash's "=" and ":" pieces back.
  line=$(eval "set -- $cline"; printf '%s ' "$@" | sed 's/ \([=:]\) /\1/g; s/ $//')
  case $line in
    # The command word after the image and single-dash spellings are
    # described, not listed; bash's rules for them are covered above.
    *'alpine '*) continue ;;
  esac
  zcases+=("$line" "$expected")
done
results=$(cd "$work/cwd" && PATH="$work/bin:$PATH" KT_COMPLETION_VAR=1 \
  zsh -f "$RELEASE_DIR/zsh-complete.zsh" "$REPO/completions" "$work/zlog" "${zcases[@]::${#zcases[@]}}" 2>&1)
i=0
while [ $i -lt ${#zcases[@]} ]; do
  line=${zcases[i]}
  expected=${zcases[i + 1]}
  actual=$(sed -n "$((i / 2 + 1))p" <<<"$results")
  check "zsh: $line" "$expected" "$actual"
  i=$((i + 2))
done
