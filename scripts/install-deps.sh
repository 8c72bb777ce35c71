#!/usr/bin/env bash
# Installs the Debian packages that a group of make targets needs, but only
# those that are missing; asks for root (or sudo) only when one is.
#
#   scripts/install-deps.sh [GROUP...]     no group: all of them
#
#   build    make, make install, make static (the compiler, CMake, Ninja and
#            the libraries the tree is built with, GoogleTest included;
#            libseccomp only at build time, for the sandbox's filter;
#            libarchive that it reads layers with, and the zstd and zlib
#            development files that come with it, nettle, the JSON
#            parser, and libyaml for the YAML device specs; the layers
#            themselves pass through the host's igzip, pigz or gzip, and
#            zstd; Slurm's spank.h for the plugin)
#   deb      make deb, on top of build
#   arm64    make static-arm64 and the arm64 stage of make test, on an
#            x86-64 host (nothing elsewhere): the cross compiler, the arm64 libraries kestrune
#            links (libarchive, nettle, libyaml) and the tests' (GoogleTest, and at
#            run time the C++ runtime), from Debian's arm64 packages beside
#            the host's own (dpkg --add-architecture arm64), and
#            qemu-user-static, which runs the arm64 tests
#   demo     make demo: the programs kestrune runs, and busybox for the image
#   test     the unit and black-box tests: the programs kestrune runs (igzip
#            of isal among them), the compressors of the archive tests, busybox for the test images,
#            runuser and useradd for the runs as an unprivileged user, keyctl
#            for the keyring a sandbox must not reach, skopeo and
#            docker-registry for the loopback registry, uidmap for the
#            rootless skopeo that fills a containers storage as the
#            unprivileged user, Slurm with munge for the single-node
#            cluster of the Slurm tests, and Open MPI (its programs, and
#            mpicc for the hello world) for the MPI image of the plugin's tests
#   lint     make lint
#   fuzz     the libFuzzer targets (clang and its runtimes)
#   release  the release checks (man page, completions, static binary, package)
#   bench    the benchmarks under bench/ (debootstrap builds the Debian base
#            of bench/dedup.sh)
#
# A package counts as present when dpkg knows it as installed or when the file
# it is needed for exists, so neither the caller's PATH nor a host without
# dpkg decides.
set -euo pipefail

# packages GROUP: "package file" lines, the file being what the tree uses.
packages() {
  case $1 in
    build) cat <<'EOF' ;;
cmake /usr/bin/cmake
ninja-build /usr/bin/ninja
g++ /usr/bin/g++
libgtest-dev /usr/include/gtest/gtest.h
libgmock-dev /usr/include/gmock/gmock.h
libseccomp-dev /usr/include/seccomp.h
libarchive-dev /usr/include/archive.h
libzstd-dev /usr/include/zstd.h
zlib1g-dev /usr/include/zlib.h
nettle-dev /usr/include/nettle/sha2.h
nlohmann-json3-dev /usr/include/nlohmann/json.hpp
libslurm-dev /usr/include/slurm/spank.h
libyaml-dev /usr/include/yaml.h
EOF
    arm64)
      # An arm64 host builds for itself with the build group.
      [ "$native" = amd64 ] || return 0
      cat <<'EOF'
g++-aarch64-linux-gnu /usr/bin/aarch64-linux-gnu-g++
libarchive-dev:arm64 /usr/lib/aarch64-linux-gnu/libarchive.a
nettle-dev:arm64 /usr/lib/aarch64-linux-gnu/libnettle.a
libyaml-dev:arm64 /usr/lib/aarch64-linux-gnu/libyaml.a
libgtest-dev:arm64 /usr/lib/aarch64-linux-gnu/libgtest.a
libgmock-dev:arm64 /usr/lib/aarch64-linux-gnu/libgmock.a
libstdc++6:arm64 /usr/lib/aarch64-linux-gnu/libstdc++.so.6
qemu-user-static /usr/bin/qemu-aarch64-static
EOF
      ;;
    deb) cat <<'EOF' ;;
dpkg-dev /usr/bin/dpkg-shlibdeps
binutils /usr/bin/strip
EOF
    demo) cat <<'EOF' ;;
bubblewrap /usr/bin/bwrap
tar /bin/tar
gzip /bin/gzip
busybox-static /bin/busybox
EOF
    test) cat <<'EOF' ;;
bubblewrap /usr/bin/bwrap
tar /bin/tar
gzip /bin/gzip
isal /usr/bin/igzip
zstd /usr/bin/zstd
xz-utils /usr/bin/xz
bzip2 /bin/bzip2
quota /usr/bin/quota
busybox-static /bin/busybox
util-linux /usr/sbin/runuser
passwd /usr/sbin/useradd
keyutils /usr/bin/keyctl
skopeo /usr/bin/skopeo
docker-registry /usr/bin/docker-registry
uidmap /usr/bin/newuidmap
slurm-wlm /usr/sbin/slurmctld
munge /usr/sbin/munged
openmpi-bin /usr/bin/mpirun.openmpi
libopenmpi-dev /usr/lib/x86_64-linux-gnu/openmpi/include/mpi.h
EOF
    lint) cat <<'EOF' ;;
clang-format-16 /usr/bin/clang-format-16
clang-tidy-16 /usr/bin/run-clang-tidy-16
git /usr/bin/git
EOF
    fuzz) cat <<'EOF' ;;
clang-16 /usr/bin/clang++-16
libclang-rt-16-dev /usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a
EOF
    release) cat <<'EOF' ;;
man-db /usr/bin/man
groff-base /usr/bin/groff
bsdextrautils /usr/bin/col
zsh /bin/zsh
binutils /usr/bin/readelf
dpkg /usr/bin/dpkg-deb
dpkg-dev /usr/bin/dpkg-shlibdeps
lintian /usr/bin/lintian
git /usr/bin/git
EOF
    bench) cat <<'EOF' ;;
hyperfine /usr/bin/hyperfine
python3 /usr/bin/python3
bubblewrap /usr/bin/bwrap
tar /bin/tar
gzip /bin/gzip
isal /usr/bin/igzip
zstd /usr/bin/zstd
busybox-static /bin/busybox
skopeo /usr/bin/skopeo
docker-registry /usr/bin/docker-registry
umoci /usr/bin/umoci
debootstrap /usr/sbin/debootstrap
EOF
    *)
      echo "install-deps.sh: unknown group $1 (build deb arm64 demo test lint fuzz release bench)" >&2
      exit 2
      ;;
  esac
}

# apt_install PACKAGE...: the one place that installs, as root or through sudo.
# A package named PACKAGE:ARCH comes from another architecture's packages,
# which dpkg is told about first. apt keeps a library of both at one
# version, upgrading the host's copy where the other's is newer, and
# removes nothing (--no-remove): an install that would is refused whole.
apt_install() {
  echo "installing: $*"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then sudo=(sudo); else
      echo "missing $*; run as root or install them" >&2
      exit 1
    fi
  fi
  local pkg arch
  for pkg in "$@"; do
    arch=${pkg##*:}
    if [ "$arch" != "$pkg" ] && [ "$arch" != "$native" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      "${sudo[@]}" dpkg --add-architecture "$arch"
    fi
  done
  # Another package operation on a shared host holds dpkg's lock for a while.
  local wait=(-o DPkg::Lock::Timeout=300)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get "${wait[@]}" update -qq
  "${sudo[@]}" apt-get "${wait[@]}" install -y -qq --no-install-recommends --no-remove "$@" </dev/null
}

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(build deb arm64 demo test lint fuzz release bench)
native=$(dpkg --print-architecture 2>/dev/null || true)

declare -A file_of=()
for group in "${groups[@]}"; do
  list=$(packages "$group")
  while read -r pkg file; do [ -z "$pkg" ] || file_of[$pkg]=$file; done <<<"$list"
done

# Installed packages as PACKAGE:ARCH; the host's own (and those of every
# architecture) also by their bare names.
installed=()
if command -v dpkg-query >/dev/null 2>&1; then
  mapfile -t installed < <(dpkg-query -W -f='${Package}:${Architecture} ${db:Status-Abbrev}\n' "${!file_of[@]}" \
    2>/dev/null | awk '$2 == "ii" { print $1 }')
fi
declare -A is_installed=()
for pkg in "${installed[@]}"; do
  is_installed[$pkg]=1
  case ${pkg##*:} in "$native" | all) is_installed[${pkg%:*}]=1 ;; esac
done

need=()
for pkg in "${!file_of[@]}"; do
  [ -n "${is_installed[$pkg]:-}" ] || [ -e "${file_of[$pkg]}" ] || need+=("$pkg")
done
[ ${#need[@]} -eq 0 ] && exit 0
mapfile -t need < <(printf '%s\n' "${need[@]}" | LC_ALL=C sort)
apt_install "${need[@]}"
