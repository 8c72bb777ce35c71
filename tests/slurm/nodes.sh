#!/usr/bin/env bash
# kestrune on a cluster of three Slurm nodes on this one machine (cluster.sh
# with several slurmd, each in a mount namespace where $LOCAL is a directory
# of its own node), as the unprivileged user kestrune-test, the workflow the
# README's "Clusters" section shows:
#
#   login side   one `load -i docker://...` from a registry on 127.0.0.1,
#                then `save` into the shared directory
#   job array    30 tasks over the three nodes, each loading the saved file
#                with --if-missing into its node's local store and running
#                in it: exactly one import per node, no error line in any
#                task's output
#   srun -N3     one step on all three nodes, each in its own store
#   scancel      of an array whose sandboxes run on every node: no process
#                of it is left on any node
#
# Speaks TAP: one line per check, then the plan; exits 1 when a check
# failed. Every check is skipped, saying why, where it cannot run, and the
# status is 77.
#   tests/slurm/nodes.sh [BUILD_DIR]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:-build}
[ -d "$build" ] || build=$repo/$build
build=$(cd "$build" && pwd)
# shellcheck source=SCRIPTDIR/cluster.sh
. "$here/cluster.sh"

checks=(login array srun cancel)
tally_name=slurm-nodes
. "$here/tally.sh"
skip_all() {
  local c names=()
  for c in "${checks[@]}"; do names+=("three nodes: $c"); done
  skip_rest "$1" "${names[@]}"
}

user_name=kestrune-test
why_not() {
  [ "$(id -u)" -eq 0 ] || {
    echo "needs root, to start slurmd in namespaces and submit jobs as $user_name"
    return
  }
  local p
  for p in munged mungekey slurmctld slurmd sinfo srun sbatch scancel squeue scontrol runuser setpriv setsid \
    unshare bwrap tar zstd busybox skopeo docker-registry; do
    command -v "$p" >/dev/null 2>&1 || {
      echo "$p is not installed (scripts/install-deps.sh test installs it)"
      return
    }
  done
  unshare --mount --propagation private true 2>/dev/null || {
    echo "no mount namespaces here"
    return
  }
  bwrap --unshare-user --unshare-pid --ro-bind / / --proc /proc --dev /dev true 2>/dev/null ||
    echo "bwrap cannot build a sandbox here (no user namespaces?)"
}
reason=$(why_not)
[ -n "$reason" ] && skip_all "$reason"
id "$user_name" >/dev/null 2>&1 || useradd --create-home --shell /bin/sh "$user_name"

scratch=$(mktemp -d /tmp/kestrune-nodes.XXXXXX)
chmod 755 "$scratch"
registry_pid=
cleanup() {
  slurm_stop
  [ -n "$registry_pid" ] && kill "$registry_pid" 2>/dev/null && wait "$registry_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
trap 'exit 141' PIPE

# The user's side of things: the binary, a home with skopeo's settings for
# the registry, the shared directory standing for the cluster filesystem, and
# the path at which each node sees its own local directory.
shared=$scratch/shared
local_dir=$scratch/node-local
home=$scratch/home
mkdir -p "$scratch/bin" "$shared" "$local_dir" "$home/.config/containers"
cp "$build/kestrune" "$scratch/bin/"
chmod 755 "$scratch/bin" "$scratch/bin/kestrune"

# A registry on loopback, holding the image "builder".
port=$(free_port 1) || skip_all "no free TCP port on 127.0.0.1"
cat >"$scratch/registry.yml" <<EOF
version: 0.1
log:
  level: error
storage:
  filesystem:
    rootdirectory: $scratch/registry
http:
  addr: 127.0.0.1:$port
EOF
env -i PATH="$PATH" setpriv --pdeathsig KILL -- docker-registry serve "$scratch/registry.yml" \
  >"$scratch/registry.log" 2>&1 </dev/null &
registry_pid=$!
echo '{"default":[{"type":"insecureAcceptAnything"}]}' >"$home/.config/containers/policy.json"
printf '[[registry]]\nlocation = "127.0.0.1:%s"\ninsecure = true\n' "$port" >"$home/.config/containers/registries.conf"
chown -R "$user_name:" "$home" "$shared"

"$repo/scripts/busybox-rootfs.sh" "$scratch/rootfs" >/dev/null || skip_all "no root filesystem for the image"
echo builder >"$scratch/rootfs/etc/image-name"
tar -C "$scratch/rootfs" -cf "$scratch/rootfs.tar" .
KESTRUNE_HOME=$scratch/seed "$scratch/bin/kestrune" load -i "$scratch/rootfs.tar" --name builder >/dev/null &&
  KESTRUNE_HOME=$scratch/seed "$scratch/bin/kestrune" save builder -o "$scratch/seed.tar" >/dev/null ||
  skip_all "no image to push"
for _ in $(seq 100); do (: <>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
HOME=$home skopeo copy -q --dest-tls-verify=false "oci-archive:$scratch/seed.tar" \
  "docker://127.0.0.1:$port/tools/builder:1" >"$scratch/push.log" 2>&1 ||
  skip_all "the registry took no image: $(tr '\n' ' ' <"$scratch/push.log") $(tr '\n' ' ' <"$scratch/registry.log")"

if ! slurm_start "$scratch/cluster" 3 "$local_dir" 2>"$scratch/start.err"; then
  skip_all "Slurm did not start three nodes here: $(tr '\n' ' ' <"$scratch/start.err")"
fi
echo "# slurm-nodes: three nodes on $(hostname -s) are up: $(sinfo -h -N -o %N | tr '\n' ' ')"

# as COMMAND...: COMMAND as the user in the shared directory, with only the
# environment a user on the login node would have. KESTRUNE_HOME is the
# login side's own store.
as() {
  (cd "$shared" && runuser -u "$user_name" -- env -i HOME="$home" USER="$user_name" LOGNAME="$user_name" \
    PATH="$scratch/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin" SLURM_CONF="$SLURM_CONF" \
    KESTRUNE_HOME="$home/kestrune" "$@")
}

token_pids() {
  local p
  for p in /proc/[0-9]*; do
    if grep -qsF "$1" "$p/cmdline" "$p/environ"; then echo "${p#/proc/} $(cat "$p/comm" 2>/dev/null)"; fi
  done
}
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -ge "$deadline" ] && return 1
    sleep 0.5
  done
}
job_done() { [ -z "$(squeue -h -j "$1" 2>/dev/null)" ]; }

# The login side: pull once, save once into the shared directory.
out=$(as kestrune load -i "docker://127.0.0.1:$port/tools/builder:1" --name builder 2>&1 &&
  as kestrune save builder -o "$shared/builder.tar" 2>&1)
check "three nodes: login: load from the registry, save to the shared directory" \
  "Loaded image: builder|Saved image: builder" "$(tr '\n' '|' <<<"$out" | sed 's/|$//')"

# The README's array, over the nodes' local stores.
cat >"$shared/array.sbatch" <<EOF
#!/bin/sh
#SBATCH --array=1-30
#SBATCH --output=task-%a.out
set -eu
export KESTRUNE_HOME=$local_dir/kestrune
kestrune load -i $shared/builder.tar --name builder --if-missing
echo "node \$SLURMD_NODENAME"
kestrune run --rm -e SLURM_ARRAY_TASK_ID builder sh -c 'echo "task \$SLURM_ARRAY_TASK_ID in \$(cat /etc/image-name)"'
EOF
chown "$user_name:" "$shared/array.sbatch"
job=$(as sbatch --parsable array.sbatch)
wait_for 240 job_done "$job" || not_ok "three nodes: array: still running after 4 minutes" "$(squeue -j "$job")"
want="" got="" errors=""
for i in $(seq 30); do
  want+="$i: task $i in builder"$'\n'
  got+="$i: $(grep '^task ' "$shared/task-$i.out" 2>&1)"$'\n'
  errors+=$(grep -vE '^(Loaded image: builder|Image already loaded: builder|node node[1-3]|task [0-9]+ in builder)$' \
    "$shared/task-$i.out" 2>&1 | sed "s/^/task $i: /")
done
check "three nodes: array: every task ran in the image" "$want" "$got"
check "three nodes: array: no other line in any task's output" "" "$errors"
imports=$(for i in $(seq 30); do
  grep -q '^Loaded image: builder$' "$shared/task-$i.out" && grep '^node ' "$shared/task-$i.out"
done | sort | uniq -c | sed 's/^ *//' | tr '\n' ' ')
check "three nodes: array: one import on each node" "1 node node1 1 node node2 1 node node3 " "$imports"
check "three nodes: array: each node's own store holds the image" "builder builder builder" \
  "$(for n in 1 2 3; do ls "$scratch/cluster/local/node$n/kestrune/images"; done | tr '\n' ' ' | sed 's/ $//')"

# One step on all three nodes.
out=$(as srun -N3 sh -c "KESTRUNE_HOME=$local_dir/kestrune kestrune run --rm builder cat /etc/image-name |
  sed \"s/^/\$SLURMD_NODENAME /\"" 2>&1 | sort | tr '\n' ' ')
check "three nodes: srun -N3 runs in each node's store" "node1 builder node2 builder node3 builder " "$out"

# scancel of an array whose sandboxes sleep on every node.
token=$(basename "$scratch")-cancel
cat >"$shared/sleep.sbatch" <<EOF
#!/bin/sh
#SBATCH --array=1-6
#SBATCH --output=sleep-%a.out
export KESTRUNE_HOME=$local_dir/kestrune
kestrune run --rm -e KESTRUNE_TEST_TOKEN=$token builder sh -c 'sleep 300 & sleep 301'
EOF
chown "$user_name:" "$shared/sleep.sbatch"
job=$(as sbatch --parsable sleep.sbatch)
# Six sandboxes, each with its two sleeps.
sandboxes_up() { [ "$(token_pids "$token" | grep -c ' sleep$')" -eq 12 ]; }
if wait_for 60 sandboxes_up; then
  nodes=$(squeue -h -j "$job" -o %N | sort -u | tr '\n' ' ')
  as scancel "$job"
  no_token_left() { [ -z "$(token_pids "$token")" ]; }
  wait_for 30 no_token_left
  left=$(token_pids "$token")
  if [ -z "$left" ] && [ "$nodes" = "node1 node2 node3 " ]; then
    ok "three nodes: scancel of an array running on $nodes: no process left"
  else
    not_ok "three nodes: scancel" "$(printf 'nodes: %s\nprocesses left:\n%s' "$nodes" "$left")"
  fi
else
  not_ok "three nodes: scancel: the sandboxes did not come up" "$(token_pids "$token"; cat "$shared"/sleep-*.out)"
fi
summary
