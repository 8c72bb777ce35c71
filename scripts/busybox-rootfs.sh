#!/usr/bin/env bash
# busybox-rootfs.sh DIR: the small root filesystem that the demo, the tests
# and the benchmarks run in, made from the host's static busybox: DIR/bin
# with busybox and a link to it for each of its applets, and empty DIR/etc
# and DIR/usr. DIR, made when missing, gets mode 0755, since it becomes the
# image's "/". Callers add what else they need. Fails when busybox is
# missing, or linked dynamically: it could not run inside the image.
set -euo pipefail
dir=${1:?usage: busybox-rootfs.sh DIR}
busybox=$(command -v busybox) || {
  echo "busybox-rootfs.sh: busybox is missing; install busybox-static (scripts/install-deps.sh test)" >&2
  exit 1
}
if ldd "$busybox" >/dev/null 2>&1; then
  echo "busybox-rootfs.sh: $busybox is linked dynamically and cannot run inside the image; install busybox-static" >&2
  exit 1
fi
mkdir -p "$dir/bin" "$dir/etc" "$dir/usr"
chmod 755 "$dir"
cp "$busybox" "$dir/bin/busybox"
for applet in $("$dir/bin/busybox" --list); do
  [ -e "$dir/bin/$applet" ] || ln -s busybox "$dir/bin/$applet"
done
