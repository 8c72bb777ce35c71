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
