#!/usr/bin/env bash
# Installs the build tools and the host programs kestrune and its tests use,
# but only those that are missing. Needs root (or sudo) only when something is.
set -euo pipefail

need=()
have() { command -v "$1" >/dev/null 2>&1; }
have cmake      || need+=(cmake)
have ninja      || need+=(ninja-build)
have g++        || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
have bwrap      || need+=(bubblewrap)
have tar        || need+=(tar)
have zstd       || need+=(zstd)
have xz         || need+=(xz-utils)
have bzip2      || need+=(bzip2)
have gzip       || need+=(gzip)
have quota      || need+=(quota)
have busybox    || need+=(busybox-static)
have runuser    || need+=(util-linux)
have useradd    || need+=(passwd)
# The fuzz targets: libFuzzer and the sanitizer runtimes come with clang.
have clang++-16 || need+=(clang-16)
ls /usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-16-dev)
# Static analysis (make lint).
have clang-format-16 || need+=(clang-format-16)
have clang-tidy-16   || need+=(clang-tidy-16)
have git            || need+=(git)
# Release checks: the man page, the shell completions, the static binary and
# the Debian package.
have man        || need+=(man-db)
have groff      || need+=(groff-base)
have col        || need+=(bsdextrautils)
have zsh        || need+=(zsh)
have readelf    || need+=(binutils)
have dpkg-deb   || need+=(dpkg)
have dpkg-shlibdeps || need+=(dpkg-dev)

[ ${#need[@]} -eq 0 ] && exit 0

echo "installing: ${need[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if have sudo; then sudo=(sudo); else
    echo "missing ${need[*]}; run as root or install them" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}" </dev/null
