#!/usr/bin/env bash
# Builds the root filesystem of an MPI image for the Slurm plugin's tests in
# DIR: the busybox tree of scripts/busybox-rootfs.sh, the files of Debian's
# Open MPI packages as this host has them installed (openmpi-bin and the
# libraries and components it loads), every shared library that one of their
# programs or components needs, and /hello, an MPI hello world built with
# the host's mpicc against them.
#   tests/slurm/mpi-image.sh DIR
# Fails, saying why, when a package or the compiler is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
dir=$(realpath -m "$1")
# cp --parents keeps the parents' modes right only from the root.
cd /
packages=(openmpi-bin openmpi-common libopenmpi3 libpmix2)
# Components that Open MPI and PMIx load at run time, with their own components.
optional=(libucx0 libfabric1 libhwloc15 libhwloc-plugins libevent-core-2.1-7 libevent-pthreads-2.1-7)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^ii' ||
    { echo "mpi-image.sh: $p is not installed (scripts/install-deps.sh test installs it)" >&2; exit 1; }
done
command -v mpicc >/dev/null || { echo "mpi-image.sh: mpicc is missing (libopenmpi-dev)" >&2; exit 1; }

"$repo/scripts/busybox-rootfs.sh" "$dir" >/dev/null
# Debian's merged /usr: /lib and /lib64 lead into /usr.
mkdir -p "$dir/usr/lib" "$dir/usr/lib64"
ln -sfn usr/lib "$dir/lib"
ln -sfn usr/lib64 "$dir/lib64"
for p in "${optional[@]}"; do
  dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^ii' && packages+=("$p")
done
# The packages' files, without their documentation.
dpkg -L "${packages[@]}" | grep -vE '^/usr/share/(doc|man|lintian)/' | while read -r f; do
  if [ -f "$f" ] || [ -L "$f" ]; then cp -a --parents "$f" "$dir"; fi
done
# What the packages' configuration links lead to.
cp -a --parents /etc/openmpi "$dir"

cat >"$dir.hello.c" <<'C'
#include <mpi.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank, size, sum = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  MPI_Allreduce(&rank, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  char mnt[64] = "";
  ssize_t n = readlink("/proc/self/ns/mnt", mnt, sizeof mnt - 1);
  if (n > 0) mnt[n] = '\0';
  printf("rank %d of %d sum %d uid %d %s\n", rank, size, sum, (int)getuid(), mnt);
  MPI_Finalize();
  return 0;
}
C
mpicc -O2 -o "$dir/hello" "$dir.hello.c"
rm -f "$dir.hello.c"

# Every shared library that an ELF file of the tree needs, as the host
# resolves it, and the loader.
# (ldd fails for the files that are not dynamic programs.)
{ find "$dir" -type f \( -name '*.so*' -o -perm -u+x \) -print0 | xargs -0 ldd 2>/dev/null || true; } |
  awk '/^\t/ && $2 == "=>" && $3 ~ /^\// { print $3 } /^\t\// { print $1 }' | sort -u |
  while read -r lib; do
    # The file itself at the name the programs ask for: a chain of links may
    # lead through /etc/alternatives, which the image lacks.
    [ -e "$dir$lib" ] || cp -L --parents "$lib" "$dir"
  done
