#!/usr/bin/env bash
# fetch-bwrap.sh BUILD: Debian 12's first bubblewrap (0.8.0-2+deb12u1)
# unpacked into BUILD/bwrap-0.8.0, for the black-box suite's pass against it
# (tests/stages); never installed over the host's. apt-get download fetches
# the package, after an `apt-get update` (as root or through sudo) when apt
# does not know that version yet, and dpkg -x unpacks it. A tree that has it
# already fetches nothing. Prints the directory that holds its bwrap; when it
# cannot be had here (no network, no apt), says why on standard output and
# exits 77. Reads no standard input.
set -uo pipefail
build=$(cd "${1:?usage: fetch-bwrap.sh BUILD}" && pwd) || exit 1
package=bubblewrap version=0.8.0-2+deb12u1
dir=$build/bwrap-0.8.0
bin=$dir/usr/bin

if [ -x "$bin/bwrap" ] && [ "$(cat "$dir/version" 2>/dev/null)" = "$version" ]; then
  echo "$bin"
  exit 0
fi

skip() {
  echo "bubblewrap $version could not be fetched: $*"
  exit 77
}
command -v apt-get >/dev/null 2>&1 && command -v dpkg >/dev/null 2>&1 || skip "no apt-get and dpkg here"

scratch=$(mktemp -d "$build/.bwrap-fetch.XXXXXX") || skip "cannot make a directory in $build"
trap 'rm -rf "$scratch"' EXIT

sudo=()
[ "$(id -u)" -eq 0 ] || ! command -v sudo >/dev/null 2>&1 || sudo=(sudo -n)
# As root, apt's downloads run as _apt, who may not write here: as root
# then, which is what apt falls back to anyway.
apt=(apt-get -q -o DPkg::Lock::Timeout=300 -o Acquire::Retries=1)
[ "$(id -u)" -ne 0 ] || apt+=(-o APT::Sandbox::User=root)

download() { (cd "$scratch" && "${apt[@]}" download "$package=$version") </dev/null >"$scratch/log" 2>&1; }
if ! download; then
  if [ "$(id -u)" -eq 0 ] || [ ${#sudo[@]} -gt 0 ]; then
    "${sudo[@]}" "${apt[@]}" update -qq </dev/null >>"$scratch/log" 2>&1
  fi
  download || skip "$(grep -E '^(E|W): ' "$scratch/log" | head -3 | tr '\n' ' ')"
fi
deb=$(ls "$scratch"/"${package}"_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || skip "apt-get download left no package"
dpkg -x "$deb" "$scratch/tree" >>"$scratch/log" 2>&1 || skip "dpkg -x failed: $(tail -1 "$scratch/log")"
[ -x "$scratch/tree/usr/bin/bwrap" ] || skip "the package holds no usr/bin/bwrap"
"$scratch/tree/usr/bin/bwrap" --version >/dev/null 2>&1 || skip "its bwrap does not run here"
echo "$version" >"$scratch/tree/version"

# Whole or not at all, also when two fetch at once.
rm -rf "$dir"
mv -T "$scratch/tree" "$dir" 2>/dev/null || [ -x "$bin/bwrap" ] || skip "cannot move it into $dir"
echo "$bin"
