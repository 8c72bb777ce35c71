#!/usr/bin/env bash
# `make deb` builds a Debian package that holds the binary, the man page,
# both completions, the copyright file and the changelog (and the Slurm
# plugin, where spank.h is installed), depends on
# bubblewrap and tar, recommends the packages the codec table names, then quota
# and skopeo, carries the binary's version,
# has nothing lintian counts as an error, installs with dpkg -i and works;
# the test removes it again with dpkg -r. Its lintian overrides name the
# libraries linked in that lintian recognises.
source "$(dirname "$0")/lib.sh"
build=$(build_dir "${1:-build}")
# Built below the tree under test, never into the checkout.
deb_build=$build/release-deb

if ! command -v dpkg-deb >/dev/null; then
  skip "Debian package" "dpkg-deb is missing (not a Debian host)"
  exit 0
fi
log=$(make -C "$REPO" deb DEB_BUILD="$deb_build" 2>&1)
if [ $? -ne 0 ]; then
  not_ok "make deb" "$log"
  exit 0
fi
debs=("$deb_build"/kestrune_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  not_ok "make deb makes one package" "$(ls -l "$deb_build"/*.deb 2>&1)"
  exit 0
fi
deb=${debs[0]}
ok "make deb ($(basename "$deb"))"

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | LC_ALL=C sort -k3)
expected="-rwxr-xr-x root/root ./usr/bin/kestrune
-rw-r--r-- root/root ./usr/share/bash-completion/completions/kestrune
-rw-r--r-- root/root ./usr/share/doc/kestrune/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/kestrune/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/kestrune
-rw-r--r-- root/root ./usr/share/man/man1/kestrune.1.gz
-rw-r--r-- root/root ./usr/share/zsh/vendor-completions/_kestrune"
# and the Slurm plugin, which the package's build makes where spank.h is installed.
if [ -e "$deb_build/kestrune-spank.so" ]; then
  expected=$(LC_ALL=C sort -k3 <<<"$expected"$'\n'"-rw-r--r-- root/root ./usr/lib/kestrune/kestrune-spank.so")
fi
check "the package holds the binary, man page, completions, copyright and changelog, owned by root" "$expected" "$files"

unpacked=$(mktemp -d)
dpkg-deb -x "$deb" "$unpacked"
zcat "$unpacked/usr/share/man/man1/kestrune.1.gz" | cmp -s - "$REPO/man/kestrune.1"
check "the package's man page is the tree's, compressed" 0 $?
symbols=$(readelf -SW "$unpacked/usr/bin/kestrune" | grep -cE '\.symtab|\.debug_')
check "the package's binary is stripped" 0 "$symbols"
rm -rf "$unpacked"

if command -v lintian >/dev/null; then
  # Run by root, lintian says once that it should not be; that is no finding.
  # Its scratch files go to a directory of ours: it leaves some behind.
  scratch=$(mktemp -d)
  out=$(TMPDIR=$scratch lintian --fail-on error "$deb" 2>&1)
  status=$?
  rm -rf "$scratch"
  check "lintian finds no error in the package" "0" "$status$(grep -E '^E: ' <<<"$out" | sed 's/^/ /')"
else
  skip "lintian" "lintian is missing; scripts/install-deps.sh release installs it"
fi

field() { dpkg-deb -f "$deb" "$1"; }
check "package name" kestrune "$(field Package)"
version=$("$build/kestrune" version | sed 's/^kestrune //')
check "package version is the binary's (pre-release with ~)" "${version//-/\~}" "$(field Version)"
depends=$(field Depends)
missing=
for d in bubblewrap tar libc6; do
  grep -qE "(^|, )$d( |,|$)" <<<"$depends" || missing+=" $d"
done
check "Depends names bubblewrap, tar and the C library (got: $depends)" "" "${missing# }"
# The codec table's packages, in its order, as the table's own printer gives
# them, then those of the other tools.
codecs=$("$deb_build/codec_recommends")
check "codec_recommends prints the codec table's packages" 0 $?
check "Recommends the codec table's packages ($codecs), quota and skopeo" "${codecs:+$codecs, }quota, skopeo" \
  "$(field Recommends)"
dpkg-deb -I "$deb" >/dev/null 2>&1
check "dpkg-deb -I reads the control data" 0 $?

# Installing touches the machine, so only as root, only where dpkg works,
# and never over a kestrune that someone else installed.
if [ "$(id -u)" -ne 0 ]; then
  skip "dpkg -i" "needs root"
  exit 0
fi
if dpkg -s kestrune >/dev/null 2>&1 || [ -e /usr/bin/kestrune ]; then
  skip "dpkg -i" "kestrune is already installed on this machine"
  exit 0
fi
# dpkg ARGS...: dpkg, waiting up to two minutes for another package
# operation on the machine to release dpkg's lock.
dpkg_waiting() {
  local tries=0 out status
  while :; do
    out=$(dpkg "$@" 2>&1)
    status=$?
    if [ $status -ne 0 ] && grep -q 'lock' <<<"$out" && [ $((tries += 1)) -le 60 ]; then
      sleep 2
      continue
    fi
    printf '%s\n' "$out"
    return $status
  done
}
trap 'dpkg_waiting -r kestrune >/dev/null 2>&1' EXIT
log=$(dpkg_waiting -i "$deb")
if [ $? -ne 0 ]; then
  not_ok "dpkg -i installs the package" "$log"
  exit 0
fi
ok "dpkg -i installs the package"
check "the installed kestrune runs" "kestrune $version" "$(env -i PATH=/usr/bin:/bin kestrune version 2>&1)"
listed=$(dpkg -L kestrune)
plugin=
[ -e "$deb_build/kestrune-spank.so" ] && plugin=/usr/lib/kestrune/kestrune-spank.so
missing=
for f in /usr/bin/kestrune /usr/share/man/man1/kestrune.1.gz /usr/share/doc/kestrune/copyright \
         /usr/share/bash-completion/completions/kestrune /usr/share/zsh/vendor-completions/_kestrune \
         ${plugin:+"$plugin"}; do
  grep -qxF "$f" <<<"$listed" || missing+=" $f"
done
check "dpkg -L lists the installed files" "" "${missing# }"
if command -v zsh >/dev/null; then
  # The package's zsh directory is one that Debian's zsh searches.
  found=$(zsh -fc 'print -l $fpath' | grep -xF /usr/share/zsh/vendor-completions)
  check "zsh searches the package's completion directory" /usr/share/zsh/vendor-completions "$found"
fi

log=$(dpkg_waiting -r kestrune)
check "dpkg -r removes the package" 0 $?
[ -e /usr/bin/kestrune ] || dpkg -s kestrune 2>/dev/null | grep -q '^Status: install'
check "nothing of the package is left installed" 1 $?
trap - EXIT
