#!/usr/bin/env bash
# What srun --container-image costs, on the three-node test cluster of
# tests/slurm (cluster.sh), as the unprivileged test user:
#
#   spank.step-overhead-per-50ms   srun -N3 -n6 --container-image=tools true
#                 against srun -N3 -n6 true, alternated step by step
#                 (bench/alternate.c), the image already in the store: the
#                 difference of the medians over 50 ms (target: at most 1)
#   spank.array-vs-run   a 30-task array whose steps run in the image of a
#                 saved file through the plugin, against the same array
#                 written with kestrune load --if-missing and kestrune run,
#                 each from node stores emptied before it, from submission to
#                 the end of its last task; the rounds alternate the two
#                 (target: within 1.10)
#
#   bench/spank.sh          (KESTRUNE names the binary; the plugin is the
#                            kestrune-spank.so beside it)
#   SPANK_BENCH_STEPS=40 SPANK_BENCH_ARRAYS=3   the rounds (defaults)
# Needs root, Slurm and munge; says why and exits 0 without a RESULT line
# where it cannot run.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bin=$(bench_kestrune) || exit 1
plugin=$(dirname "$bin")/kestrune-spank.so
skip() {
  echo "bench/spank.sh: skipped: $1" >&2
  exit 0
}
[ "$(id -u)" -eq 0 ] || skip "needs root, to start slurmd"
[ -e "$plugin" ] || skip "$plugin was not built"
for p in slurmctld slurmd munged srun sbatch squeue runuser unshare bwrap busybox; do
  command -v "$p" >/dev/null || skip "$p is missing (scripts/install-deps.sh test)"
done
# shellcheck source=../tests/slurm/cluster.sh
. "$here/../tests/slurm/cluster.sh"
user=kestrune-test
id "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/sh "$user"

work=$(mktemp -d /tmp/kestrune-bench-spank.XXXXXX)
chmod 755 "$work"
trap 'slurm_stop; rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/lib/kestrune" "$work/shared" "$work/node-local" "$work/home"
cp "$bin" "$work/bin/kestrune"
cp "$plugin" "$work/lib/kestrune/"
chmod -R a+rX "$work/bin" "$work/lib"
echo "required $work/lib/kestrune/kestrune-spank.so" >"$work/plugstack.conf"
for n in 1 2 3; do mkdir -p "$work/tmpfs/node$n"; done
chmod -R 1777 "$work/tmpfs"
export SLURM_EXTRA_CONF="PlugStackConfig=$work/plugstack.conf
TmpFS=$work/tmpfs/%n"
"$here/../scripts/busybox-rootfs.sh" "$work/rootfs" >/dev/null
echo tools >"$work/rootfs/etc/image-name"
tar -C "$work/rootfs" -cf "$work/shared/tools.tar" .
chown -R "$user:" "$work/shared" "$work/home"
slurm_start "$work/cluster" 3 "$work/node-local" 2>"$work/start.err" ||
  skip "Slurm did not start three nodes: $(tr '\n' ' ' <"$work/start.err")"

as=(runuser -u "$user" -- env -i HOME="$work/home" PATH="$work/bin:/usr/bin:/bin" SLURM_CONF="$SLURM_CONF"
  KESTRUNE_HOME="$work/home/kestrune")
(cd "$work/shared" && "${as[@]}" kestrune load -i tools.tar --name tools >/dev/null) || exit 1

# One step on every node, with and without the plugin's sandbox.
(cd "$work/shared" && bench_alternate "$work" "$work/steps" "${SPANK_BENCH_STEPS:-40}" 3 \
  $((${#as[@]} + 4)) "${as[@]}" srun -N3 -n6 true \
  $((${#as[@]} + 5)) "${as[@]}" srun -N3 -n6 --container-image=tools true) || exit 1
python3 - "$work/steps" <<'PY'
import statistics, sys
plain, boxed = ([int(t) / 1e6 for t in line.split()] for line in open(sys.argv[1]))
extra = statistics.median(boxed) - statistics.median(plain)
print("srun -N3 -n6 true: %.1f ms, with --container-image: %.1f ms (medians of %d steps each): %.1f ms more"
      % (statistics.median(plain), statistics.median(boxed), len(plain), extra), file=sys.stderr)
print("RESULT spank.step-overhead-per-50ms %.3f 1.00" % (extra / 50))
PY

# The arrays.
cat >"$work/shared/plugin.sbatch" <<SCRIPT
#!/bin/sh
#SBATCH --array=1-30
#SBATCH --output=/dev/null
export KESTRUNE_HOME=$work/node-local/kestrune
srun --container-image=$work/shared/tools.tar cat /etc/image-name
SCRIPT
cat >"$work/shared/run.sbatch" <<SCRIPT
#!/bin/sh
#SBATCH --array=1-30
#SBATCH --output=/dev/null
export KESTRUNE_HOME=$work/node-local/kestrune
kestrune load -i $work/shared/tools.tar --name tools --if-missing >/dev/null
kestrune run --rm tools cat /etc/image-name
SCRIPT
chown "$user:" "$work/shared"/*.sbatch
array() {
  rm -rf "$work/cluster/local"/node*/kestrune
  local start job
  start=$(date +%s%N)
  job=$(cd "$work/shared" && "${as[@]}" sbatch --parsable "$1.sbatch") || return 1
  while [ -n "$(squeue -h -j "$job" 2>/dev/null)" ]; do sleep 0.05; done
  echo $((($(date +%s%N) - start) / 1000))
}
: >"$work/arrays.plugin"
: >"$work/arrays.run"
for _ in $(seq "${SPANK_BENCH_ARRAYS:-3}"); do
  for kind in plugin run; do array "$kind" >>"$work/arrays.$kind" || exit 1; done
done
python3 - "$work/arrays.plugin" "$work/arrays.run" <<'PY'
import statistics, sys
plugin, run = ([int(t) / 1e6 for t in open(f)] for f in sys.argv[1:3])
ratio = statistics.median(plugin) / statistics.median(run)
print("30-task array with --container-image: %.2f s, with kestrune run: %.2f s (medians of %d)"
      % (statistics.median(plugin), statistics.median(run), len(plugin)), file=sys.stderr)
print("RESULT spank.array-vs-run %.3f 1.10" % ratio)
PY
