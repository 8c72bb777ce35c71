#!/usr/bin/env bash
# `make static` builds one fully static file that runs on its own: copied
# out of the tree and started with an empty environment, it behaves exactly
# like the regular build for version, images, load and run.
source "$(dirname "$0")/lib.sh"
build=$(build_dir "${1:-build}")
dynamic=$build/kestrune
# Built below the tree under test, never into the checkout.
static_build=$build/release-static

log=$(make -C "$REPO" static STATIC_BUILD="$static_build" 2>&1)
if [ $? -ne 0 ]; then
  not_ok "make static" "$log"
  exit 0
fi
ok "make static"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
cp "$static_build/kestrune" "$work/bin/kestrune"
bin=$work/bin/kestrune

headers=$(readelf -lW "$bin" 2>&1)
if grep -qE 'INTERP|DYNAMIC' <<<"$headers" || ! grep -q 'LOAD' <<<"$headers"; then
  not_ok "the static binary needs no dynamic loader or shared library" "$(grep -E 'INTERP|DYNAMIC|interpreter' <<<"$headers")"
else
  ok "the static binary needs no dynamic loader or shared library"
fi

# run BIN ARGS...: stdout, stderr and status of one invocation, in an empty
# environment but for PATH and the store.
run() {
  local bin=$1 out err status
  shift
  out=$(cd "$work" && env -i PATH=/usr/bin:/bin KESTRUNE_HOME="$work/store" "$bin" "$@" 2>"$work/err" </dev/null)
  status=$?
  err=$(<"$work/err")
  printf 'status %s\nstdout %s\nstderr %s\n' "$status" "$out" "$err"
}

# Both builds answer alike (messages, statuses), non-ASCII text included.
same=(
  "version"
  "help"
  ""
  "images"
  "images -x"
  "images extra"
  "load"
  "load -i /nonexistent/Ärger.TAR.GZ"
  "run"
  "run --rm"
  "run --rm --detach"
  "doctor a b"
)
for args in "${same[@]}"; do
  read -ra words <<<"$args"
  check "static and dynamic builds agree: kestrune $args" "$(run "$dynamic" "${words[@]}")" "$(run "$bin" "${words[@]}")"
done

mkdir -p "$work/store/images/zeta/rootfs" "$work/store/images/alpha/rootfs" "$work/store/images/x.tmp"
check "static images lists the store" "$(printf 'status 0\nstdout alpha\nzeta\nstderr ')" "$(run "$bin" images)"
rm -rf "$work/store"

if ! make_rootfs "$work/fixture"; then
  not_ok "static load" "no busybox root filesystem; scripts/install-deps.sh test installs busybox-static"
  exit 0
fi
check "static load imports an archive" "$(printf 'status 0\nstdout Loaded image: tiny\nstderr ')" \
  "$(run "$bin" load -i "$work/fixture/tiny.tar.gz")"
[ -x "$work/store/images/tiny/rootfs/bin/busybox" ] && [ -f "$work/store/images/tiny/image.json" ]
check "static load unpacks the root filesystem and writes image.json" 0 $?
check "static images lists the loaded image" "$(printf 'status 0\nstdout tiny\nstderr ')" "$(run "$bin" images)"

if ! sandbox_works; then
  skip "static run" "bwrap cannot build a user-namespace sandbox on this host"
  exit 0
fi
mkdir -p "$work/share"
echo data >"$work/share/in"
check "static run: the command's output, environment, mounts and status" \
  "$(printf 'status 3\nstdout tiny data 0 /work v\nstderr ')" \
  "$(run "$bin" run --rm -v "$work/share:/work" -w /work -e K=v tiny \
      sh -c 'echo $(cat /etc/hostname) $(cat in) $(id -u) $(pwd) $K; touch out; exit 3')"
[ -f "$work/share/out" ]
check "static run: writes through a bind reach the host" 0 $?

# The tool's users are not root: the same file, run by an ordinary user.
user=kestrune-test
if [ "$(id -u)" -ne 0 ] || ! id "$user" >/dev/null 2>&1 || ! command -v runuser >/dev/null; then
  skip "static run as an unprivileged user" "needs root and the user $user"
  exit 0
fi
stage=$(mktemp -d /tmp/kestrune-static.XXXXXX)
trap 'rm -rf "$work" "$stage"' EXIT
cp "$bin" "$work/fixture/tiny.tar" "$stage/"
chown -R "$user" "$stage"
chmod 755 "$stage"
out=$(cd "$stage" && runuser -u "$user" -- env -i PATH=/usr/bin:/bin KESTRUNE_HOME="$stage/store" \
  sh -c './kestrune load -i tiny.tar --name t >/dev/null && ./kestrune run --rm t sh -c "id -u; touch /x 2>/dev/null || echo ro"' 2>&1)
check "static run as an unprivileged user: uid 0 inside, read-only image" "$(printf '0\nro')" "$out"
