#!/usr/bin/env bash
# `make install` puts exactly the binary, the man page and the two shell
# completions (and the Slurm plugin, where the build tree has it) below
# $(DESTDIR)$(PREFIX), with the usual modes, and nothing
# anywhere else; `make uninstall` with the same DESTDIR and PREFIX takes them
# away again, and nothing else.
source "$(dirname "$0")/lib.sh"
build=$(build_dir "${1:-build}")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# file list of DIR: "MODE PATH" for every file and link below it, sorted.
listing() { (cd "$1" && find . ! -type d -printf '%m %p\n' | LC_ALL=C sort); }

for prefix in /opt/kestrune-test ""; do
  dest=$work/dest-${prefix//\//_}
  if [ -n "$prefix" ]; then
    args=(PREFIX="$prefix")
    shown=$prefix
  else
    args=()
    shown=/usr/local  # the default
  fi
  log=$(make -C "$REPO" install BUILD="$build" DESTDIR="$dest" "${args[@]}" 2>&1)
  if [ $? -ne 0 ]; then
    not_ok "make install DESTDIR=... ${args[*]}" "$log"
    continue
  fi
  expected="755 .$shown/bin/kestrune
644 .$shown/share/bash-completion/completions/kestrune
644 .$shown/share/man/man1/kestrune.1
644 .$shown/share/zsh/site-functions/_kestrune"
  what="exactly four files"
  # The Slurm plugin comes with them where the build tree has it.
  if [ -e "$build/kestrune-spank.so" ]; then
    expected+=$'\n'"644 .$shown/lib/kestrune/kestrune-spank.so"
    what="exactly five files"
  fi
  check "make install ${args[*]:-(default prefix)} installs $what" \
    "$(LC_ALL=C sort <<<"$expected")" "$(listing "$dest")"
  root=$dest$shown
  check "installed binary runs (${shown})" "$("$build/kestrune" version)" "$("$root/bin/kestrune" version 2>&1)"
  cmp -s "$root/share/man/man1/kestrune.1" "$REPO/man/kestrune.1" &&
    cmp -s "$root/share/bash-completion/completions/kestrune" "$REPO/completions/kestrune.bash" &&
    cmp -s "$root/share/zsh/site-functions/_kestrune" "$REPO/completions/_kestrune"
  check "installed man page and completions are the tree's (${shown})" 0 $?
  if command -v man >/dev/null; then
    name=$(MANPATH="$root/share/man" man -w kestrune 2>&1)
    check "man finds the installed page through MANPATH (${shown})" "$root/share/man/man1/kestrune.1" "$name"
  fi

  # A file of someone else's in one of the directories keeps it, and itself.
  mkdir -p "$dest/keep" "$root/share/man/man1" && echo other >"$root/share/man/man1/other.1"
  log=$(make -C "$REPO" uninstall BUILD="$build" DESTDIR="$dest" "${args[@]}" 2>&1)
  status=$?
  check "make uninstall DESTDIR=... ${args[*]:-(default prefix)} succeeds" 0 "$status"
  [ "$status" -eq 0 ] || printf '%s\n' "$log" | tail -20 | sed 's/^/    /'
  kept=$(p=".$shown/share/man/man1/other.1" && while [ "$p" != . ]; do echo "$p" && p=$(dirname "$p"); done)
  check "make uninstall ${args[*]:-(default prefix)} leaves only what was not installed" \
    "$(printf '%s\n' . ./keep "$kept" | LC_ALL=C sort)" "$(cd "$dest" && find . | LC_ALL=C sort)"
  rm -r "$dest/keep" "$root/share/man/man1/other.1"
  make -C "$REPO" install BUILD="$build" DESTDIR="$dest" "${args[@]}" >/dev/null 2>&1 &&
    make -C "$REPO" uninstall BUILD="$build" DESTDIR="$dest" "${args[@]}" >/dev/null 2>&1
  check "a staged install, then uninstall, leaves the stage empty (${shown})" "" "$(find "$dest" -mindepth 1)"
done

[ -e /opt/kestrune-test ]
check "make install with DESTDIR writes nothing outside it" 1 $?

# The tool's users are not root: one of them builds and installs a fresh
# clone below a prefix of their own, with a PATH that has no /usr/sbin and
# every package present. Nothing may ask for root.
user=kestrune-test
if [ "$(id -u)" -ne 0 ] || ! id "$user" >/dev/null 2>&1; then
  skip "a fresh clone built and installed by an unprivileged user" "needs root and the user $user"
  exit 0
fi
stage=$(mktemp -d /tmp/kestrune-clone.XXXXXX)
trap 'rm -rf "$work" "$stage"' EXIT
chmod 755 "$stage"
log=$(git clone -q "$REPO" "$stage/src" 2>&1 && chown -R "$user" "$stage" 2>&1)
if [ $? -ne 0 ]; then
  not_ok "git clone of the tree" "$log"
  exit 0
fi
as_user() { (cd "$stage/src" && runuser -u "$user" -- env -i PATH=/usr/bin:/bin HOME="$stage" "$@" 2>&1 </dev/null); }
log=$(as_user make install PREFIX="$stage/prefix")
status=$?
check "an unprivileged user builds and installs a fresh clone (make install PREFIX=...)" 0 "$status"
[ "$status" -eq 0 ] || printf '%s\n' "$log" | tail -20 | sed 's/^/    /'
check "the user's installed kestrune runs" "$("$build/kestrune" version)" "$(as_user "$stage/prefix/bin/kestrune" version)"
tests=$(find "$stage/src/build" -name '*_test' -type f 2>&1)
check "make install builds the binary and no test" "" "$tests"
if sandbox_works; then
  out=$(as_user make demo)
  grep -q '^uid inside the sandbox: 0' <<<"$out"
  check "the same user runs make demo in the clone" 0 $?
else
  skip "make demo by an unprivileged user" "bwrap cannot build a user-namespace sandbox on this host"
fi
