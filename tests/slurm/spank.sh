#!/usr/bin/env bash
# srun --container-image on a cluster of three Slurm nodes on this machine
# (cluster.sh, each slurmd in a mount namespace where $LOCAL is its own
# node's directory and with a TmpFS of its own), with kestrune-spank.so in
# the plugin stack, as the unprivileged user kestrune-test:
#
#   mpi          srun -N3 -n6 --mpi=pmix of an MPI hello world in an image
#                of Debian's Open MPI (mpi-image.sh): six ranks, nothing on
#                standard error
#   namespaces   the tasks of a node share one mount namespace; nodes and
#                the host differ
#   statuses     exit status 3 and SIGKILL pass through srun
#   signals      scancel --signal=TERM reaches the tasks' trap
#   cancel       after scancel no process of the sandboxes is left on any node
#   options      --container-mounts (read-write and :ro), --container-workdir,
#                the image's PATH for a relative command, --container-env
#   config       an OCI archive by its reference: its Env and WorkingDir apply
#   environment  no host variable but Slurm's, PMIx's and those asked for
#   escape       no way to the host's files through /proc; the holder holds
#                nothing but its pipe
#   steps        two steps at once, each with sandboxes of its own
#   multi-prog   srun --multi-prog in the sandbox
#   missing      a missing image: one line per task, status 125, nothing left
#   setup        scancel ends a step whose sandbox is still being set up
#   array        a 30-task array whose steps name a saved image file: one
#                import per node, every task in the image
#   root         a step of root's: uid 0 inside, no capability left
#   allocation   salloc --container-image reaches the allocation's steps;
#                sbatch --container-image runs the batch script in the image
#   unused       a plain srun with the plugin loaded is as before
#
# Speaks TAP like the other Slurm tests; every check is skipped, saying why,
# where it cannot run, with status 77.
#   tests/slurm/spank.sh [BUILD_DIR]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:-build}
[ -d "$build" ] || build=$repo/$build
build=$(cd "$build" && pwd)
# shellcheck source=SCRIPTDIR/cluster.sh
. "$here/cluster.sh"

checks=(mpi namespaces statuses signals cancel options config environment escape steps multi-prog missing setup
  array root allocation unused)
tally_name=slurm-spank
. "$here/tally.sh"
skip_all() {
  local c names=()
  for c in "${checks[@]}"; do names+=("container-image: $c"); done
  skip_rest "$1" "${names[@]}"
}

user_name=kestrune-test
why_not() {
  [ "$(id -u)" -eq 0 ] || {
    echo "needs root, to start slurmd in namespaces and submit jobs as $user_name"
    return
  }
  [ -e "$build/kestrune-spank.so" ] || {
    echo "$build/kestrune-spank.so was not built (slurm/spank.h of libslurm-dev was missing)"
    return
  }
  local p
  for p in munged mungekey slurmctld slurmd sinfo srun sbatch scancel squeue scontrol runuser setpriv setsid \
    unshare bwrap tar busybox mpicc; do
    command -v "$p" >/dev/null 2>&1 || {
      echo "$p is not installed (scripts/install-deps.sh test installs it)"
      return
    }
  done
  [ -e /usr/lib/x86_64-linux-gnu/slurm-wlm/mpi_pmix.so ] || {
    echo "Slurm's pmix plugin is missing"
    return
  }
  unshare --mount --propagation private true 2>/dev/null || {
    echo "no mount namespaces here"
    return
  }
  bwrap --unshare-user --ro-bind / / --proc /proc --dev /dev true 2>/dev/null ||
    echo "bwrap cannot build a sandbox here (no user namespaces?)"
}
reason=$(why_not)
[ -n "$reason" ] && skip_all "$reason"
id "$user_name" >/dev/null 2>&1 || useradd --create-home --shell /bin/sh "$user_name"

scratch=$(mktemp -d /tmp/kestrune-spank.XXXXXX)
chmod 755 "$scratch"
cleanup() {
  slurm_stop
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
trap 'exit 141' PIPE

# The binary and the plugin where slurmstepd and every user can run them,
# the shared directory, the path of each node's own directory, and each
# node's TmpFS (PMIx's directories of one node must not meet another's).
shared=$scratch/shared
local_dir=$scratch/node-local
home=$scratch/home
# The plugin and the binary are laid out as `make install` lays them out: the
# plugin finds the binary from its own directory.
mkdir -p "$scratch/bin" "$scratch/lib/kestrune" "$shared" "$local_dir" "$home"
cp "$build/kestrune" "$scratch/bin/"
cp "$build/kestrune-spank.so" "$scratch/lib/kestrune/"
chmod 755 "$scratch/bin" "$scratch/bin/kestrune" "$scratch/lib" "$scratch/lib/kestrune"
for n in 1 2 3; do mkdir -p "$scratch/tmpfs/node$n"; done
chmod -R 1777 "$scratch/tmpfs"
echo "required $scratch/lib/kestrune/kestrune-spank.so" >"$scratch/plugstack.conf"
ports=$((30000 + RANDOM % 20000))
export SLURM_EXTRA_CONF="PlugStackConfig=$scratch/plugstack.conf
TmpFS=$scratch/tmpfs/%n
MpiParams=ports=$ports-$((ports + 999))"

# The images: "mpi" with Open MPI and /hello, and "tools", busybox with a
# program of its own on its PATH, saved as a file for the array to import.
"$here/mpi-image.sh" "$scratch/mpi" 2>"$scratch/image.err" ||
  skip_all "no MPI image: $(tr '\n' ' ' <"$scratch/image.err")"
"$repo/scripts/busybox-rootfs.sh" "$scratch/tools" >/dev/null || skip_all "no root filesystem for the image"
mkdir -p "$scratch/tools/usr/local/bin"
printf '#!/bin/sh\necho "in the image: $*"\n' >"$scratch/tools/usr/local/bin/image-only"
chmod 755 "$scratch/tools/usr/local/bin/image-only"
echo tools >"$scratch/tools/etc/image-name"
tar -C "$scratch/mpi" -cf "$scratch/mpi.tar" . && tar -C "$scratch/tools" -cf "$shared/tools.tar" . ||
  skip_all "cannot write the images' archives"
chown -R "$user_name:" "$home" "$shared"

if ! slurm_start "$scratch/cluster" 3 "$local_dir" 2>"$scratch/start.err"; then
  skip_all "Slurm did not start three nodes here: $(tr '\n' ' ' <"$scratch/start.err")"
fi
echo "# slurm-spank: three nodes on $(hostname -s) are up: $(sinfo -h -N -o %N | tr '\n' ' ')"

# as COMMAND...: COMMAND as the user in the shared directory, with the
# environment of a user on the login node, one variable of which
# (HOST_ONLY) no task may see unless asked for.
as() {
  (cd "$shared" && runuser -u "$user_name" -- env -i HOME="$home" USER="$user_name" LOGNAME="$user_name" \
    PATH="$scratch/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin" SLURM_CONF="$SLURM_CONF" \
    KESTRUNE_HOME="$home/kestrune" HOST_ONLY=secret "$@")
}
token_pids() {
  local p
  for p in /proc/[0-9]*; do
    if grep -qsF "$1" "$p/cmdline" "$p/environ"; then echo "${p#/proc/} $(cat "$p/comm" 2>/dev/null)"; fi
  done
}
# The processes of this test's sandboxes (other runs of it may have their
# own on the host): the helper (this test's kestrune __spank-step), bwrap,
# and the holder, all of whose mounts come from this test's stores.
sandbox_pids() {
  local p cmd
  for p in /proc/[0-9]*; do
    cmd=$(tr '\0' ' ' 2>/dev/null <"$p/cmdline") || continue
    case $cmd in
      "$scratch/"*" __spank-step "* | "bwrap --unshare-user "*"$scratch/"*) ;;
      "/proc/self/fd/4 ") grep -qsF "$scratch/" "$p/mountinfo" || continue ;;
      *) continue ;;
    esac
    echo "${p#/proc/} $(cat "$p/comm" 2>/dev/null) ${cmd:0:80}"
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
no_sandbox_left() { [ -z "$(sandbox_pids)" ]; }
# left WHAT: no process of a sandbox may be left, once Slurm is done.
left() {
  wait_for 20 no_sandbox_left
  check "container-image: $1: no process of a sandbox left" "" "$(sandbox_pids)"
}

out=$(as kestrune load -i "$scratch/mpi.tar" --name mpi 2>&1 && as kestrune load -i "$shared/tools.tar" --name tools 2>&1)
[ "$out" = $'Loaded image: mpi\nLoaded image: tools' ] || not_ok "load the images" "$out"

# mpi
out=$(as srun -N3 -n6 --mpi=pmix --container-image=mpi /hello 2>"$scratch/err" | sed 's/ mnt:.*//' | sort)
want=$(for r in 0 1 2 3 4 5; do echo "rank $r of 6 sum 15 uid $(id -u "$user_name")"; done)
check "container-image: mpi: six ranks over three nodes with PMIx, nothing on standard error" \
  "$want|" "$out|$(cat "$scratch/err")"

# namespaces
# The host's mount namespace and those of the three slurmd, in which a task
# without the plugin runs.
host_ns=$(readlink /proc/self/ns/mnt)
# (Other clusters of these tests may run on this host: this one's slurmd
# are those of its configuration.)
node_ns=$(for n in 1 2 3; do readlink "/proc/$(pgrep -xf "slurmd -D -N node$n -f $SLURM_CONF")/ns/mnt"; done | sort)
out=$(as srun -N3 -n6 --container-image=tools sh -c 'echo "$SLURM_NODEID $(readlink /proc/self/ns/mnt)"' 2>&1 | sort -u)
per_node=$(cut -d' ' -f1 <<<"$out" | uniq -c | sed 's/^ *//' | tr '\n' ' ')
distinct=$(cut -d' ' -f2 <<<"$out" | sort -u | grep -vxF -e "$host_ns" -f <(echo "$node_ns") | wc -l)
check "container-image: namespaces: one mount namespace per node, neither the host's nor the node's" \
  "1 0 1 1 1 2 |3" "$per_node|$distinct"

# statuses
as srun -N1 --container-image=tools sh -c 'exit 3' 2>/dev/null
s1=$?
as srun -N1 --container-image=tools sh -c 'kill -9 $$' 2>/dev/null
s2=$?
check "container-image: statuses: exit 3 and SIGKILL pass through" "3 137" "$s1 $s2"

# signals and cancel
token=$(basename "$scratch")-trap
job=$(as sbatch --parsable -N3 -n3 -o "$shared/trap.out" --export=ALL,TRAP_TOKEN="$token" --wrap \
  "srun --container-image=tools --container-env=TRAP_TOKEN sh -c 'trap \"echo got TERM; exit 7\" TERM; sleep 300 & wait'")
tasks_up() { [ "$(token_pids "$token" | grep -c ' sleep$')" -eq 3 ]; }
if wait_for 60 tasks_up; then
  as scancel --signal=TERM "$job"
  wait_for 30 job_done "$job"
  # With the step's whole output when it fails, to show what came instead.
  got=$(grep -c '^got TERM$' "$shared/trap.out")
  [ "$got" = 3 ] || got+=$'\n'$(cat "$shared/trap.out")
  check "container-image: signals: scancel --signal=TERM reaches every task's trap" "3" "$got"
else
  not_ok "container-image: signals: the tasks did not come up" "$(cat "$shared/trap.out")"
fi
token=$(basename "$scratch")-cancel
job=$(as sbatch --parsable -N3 -n6 -o "$shared/cancel.out" --export=ALL,TRAP_TOKEN="$token" --wrap \
  "srun --container-image=tools --container-env=TRAP_TOKEN sh -c 'sleep 300 & sleep 301'")
tasks_up() { [ "$(token_pids "$token" | grep -c ' sleep$')" -eq 12 ]; }
if wait_for 60 tasks_up; then
  # What the check after the cancel looks for: a helper and a holder on each node.
  check "container-image: cancel: a helper and a holder on each node while the tasks run" "3 3" \
    "$(sandbox_pids | grep -c ' kestrune ') $(sandbox_pids | grep -c ' 4 /proc/self/fd/4')"
  as scancel "$job"
  wait_for 30 job_done "$job"
  wait_for 20 eval '[ -z "$(token_pids "$token")" ]'
  check "container-image: cancel: no task's process left" "" "$(token_pids "$token")"
  left cancel
else
  not_ok "container-image: cancel: the tasks did not come up" "$(cat "$shared/cancel.out")"
fi

# options
mkdir -p "$shared/data" && echo hello >"$shared/data/in" && chown -R "$user_name:" "$shared/data"
out=$(as srun -N1 --container-image=tools --container-mounts="$shared/data:/data,$shared/data:/ro:ro" \
  --container-workdir=/data sh -c 'pwd; cat in; echo written >out; (echo x >/ro/y) 2>/dev/null || echo refused; image-only a b' 2>&1)
check "container-image: options: mounts, read-only mounts, workdir, the image's PATH" \
  "/data|hello|refused|in the image: a b|written" "$(tr '\n' '|' <<<"$out")$(cat "$shared/data/out" 2>&1)"
out=$(as srun -N1 --container-image=tools pwd 2>&1)
out+="|$(as srun -N1 --container-image=tools --container-workdir=/tmp/work pwd 2>&1)"
check "container-image: options: the working directory defaults to /; one in the sandbox's /tmp is made" \
  "/|/tmp/work" "$out"

# config: an OCI archive whose configuration sets Env and WorkingDir, named by
# its reference: the image's variables and working directory apply.
oci_archive() {
  local rootfs=$1 out=$2 l=$scratch/layout ld ls cd cs md ms
  rm -rf "$l" && mkdir -p "$l/blobs/sha256"
  tar -C "$rootfs" -cf "$l/layer" .
  blob() {
    local d
    d=$(sha256sum "$l/$1" | cut -d' ' -f1)
    mv "$l/$1" "$l/blobs/sha256/$d"
    echo "$d $(stat -c %s "$l/blobs/sha256/$d")"
  }
  read -r ld ls < <(blob layer)
  printf '{"architecture":"amd64","os":"linux","config":{"Env":["PATH=/usr/local/bin:/bin","IMAGE_SETTING=from the image"],"WorkingDir":"/etc"},"rootfs":{"type":"layers","diff_ids":["sha256:%s"]}}' \
    "$ld" >"$l/config"
  read -r cd cs < <(blob config)
  printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:%s","size":%s},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":"sha256:%s","size":%s}]}' \
    "$cd" "$cs" "$ld" "$ls" >"$l/manifest"
  read -r md ms < <(blob manifest)
  printf '{"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:%s","size":%s}]}' \
    "$md" "$ms" >"$l/index.json"
  echo '{"imageLayoutVersion":"1.0.0"}' >"$l/oci-layout"
  tar -C "$l" -cf "$out" oci-layout index.json blobs
}
oci_archive "$scratch/tools" "$shared/configured.tar"
chown "$user_name:" "$shared/configured.tar"
out=$(as srun -N1 --container-image="oci-archive:$shared/configured.tar" sh -c 'pwd; echo "$IMAGE_SETTING|$PATH"' 2>&1)
check "container-image: config: a reference's image, its Env and WorkingDir" \
  "/etc|from the image|/usr/local/bin:/bin" "$(tr '\n' '|' <<<"$out" | sed 's/|$//')"

# environment
out=$(as srun -N2 --mpi=pmix --container-image=tools --container-env=HOST_ONLY env 2>&1 |
  cut -d= -f1 | sort -u | grep -vE '^(HOME|PATH|TMPDIR|HOST_ONLY|SLURMD_NODENAME|SLURM_.*|PMIX_.*|PMI_.*)$')
check "container-image: environment: only Slurm's, PMIx's and the asked-for host variables" "" "$out"
out=$(as srun -N1 --container-image=tools sh -c 'echo "${HOST_ONLY-unset} ${USER-unset} ${KESTRUNE_HOME-unset} $HOME $PATH"' 2>&1)
check "container-image: environment: the host's own variables are gone" \
  "unset unset unset /root /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" "$out"
# Nor are they in the environment of any other process in the sandbox.
out=$(as srun -N1 --container-image=tools sh -c 'for p in /proc/[0-9]*; do
    [ "$(readlink "$p/ns/mnt")" = "$(readlink /proc/self/ns/mnt)" ] && grep -qs HOST_ONLY "$p/environ" && echo "$p"
  done; echo checked' 2>&1)
check "container-image: environment: no process of the sandbox has them" "checked" "$out"

# escape: a file of the host's, which the user can read there, through every
# root, working directory and open descriptor in /proc, climbing to the root
# of the tree that each is in: the host's own /proc reaches it, the tasks'
# must not. The holder is in the tasks' user namespace, where they can open
# what it holds.
echo "of the host" >"$scratch/host-only" && chmod 644 "$scratch/host-only"
up=$(printf '/..%.0s' $(seq 40))$scratch/host-only
reach='n=0; for l in /proc/[0-9]*/root /proc/[0-9]*/cwd /proc/[0-9]*/fd/*; do
    [ -r "$l$0" ] && n=$((n + 1))
  done; echo "$n"'
on_host=$(as sh -c "$reach" "$up")
[ "$on_host" -gt 0 ] && on_host=reached
out=$(as srun -N1 --container-image=tools --container-mounts="$shared:/shared" --container-workdir=/shared \
  sh -c "$reach"'; for p in /proc/[0-9]*; do
    [ "$(readlink "$p/ns/user")" = "$(readlink /proc/self/ns/user)" ] &&
      [ "$(tr -d "\0" 2>/dev/null <"$p/cmdline")" = /proc/self/fd/4 ] && echo "holder: $(ls "$p/fd" | tr "\n" " ")"
  done; true' "$up" 2>&1)
check "container-image: escape: nothing of the host's through /proc; the holder holds only its pipe" \
  "reached|0|holder: 0 " "$on_host|$(tr '\n' '|' <<<"$out" | sed 's/|$//')"

# steps: each task leaves its mount namespace in the shared directory and
# waits for all six, so that both steps' sandboxes are there at once.
mkdir -p "$shared/steps" && chown "$user_name:" "$shared/steps"
cat >"$shared/steps.sh" <<'SCRIPT'
readlink /proc/self/ns/mnt >"/steps/$1.$SLURM_NODEID"
for _ in $(seq 60); do [ "$(ls /steps | wc -l)" -eq 6 ] && break; sleep 0.5; done
echo "$1 $SLURM_NODEID $(cat "/steps/$1.$SLURM_NODEID") $(ls /steps | wc -l)"
SCRIPT
chown "$user_name:" "$shared/steps.sh"
as sbatch --wait -N3 -n6 -o "$shared/steps.out" --wrap \
  "for s in a b; do srun --exact -n3 -N3 --container-image=tools --container-mounts=$shared:/shared,$shared/steps:/steps \
     sh /shared/steps.sh \$s & done; wait" >/dev/null 2>&1
out=$(grep -E '^[ab] ' "$shared/steps.out")
check "container-image: steps: two steps at once, each in sandboxes of its own" "6 6 6" \
  "$(grep -cE '^[ab] [0-2] mnt:.* 6$' <<<"$out") $(awk '{print $3}' <<<"$out" | sort -u | wc -l) $(wc -l <<<"$out")"
left steps

# multi-prog
printf '0 image-only zero\n1-2 image-only rank %%t\n' >"$shared/multi.conf"
chown "$user_name:" "$shared/multi.conf"
out=$(as srun -N3 -n3 --multi-prog --container-image=tools multi.conf 2>&1 | sort)
check "container-image: multi-prog: each task's own command in the image" \
  "in the image: rank 1|in the image: rank 2|in the image: zero" "$(tr '\n' '|' <<<"$out" | sed 's/|$//')"

# missing
out=$(as srun -N3 --container-image=nosuch true 2>&1)
status=$?
lines=$(grep -v '^srun: ' <<<"$out" | sort | uniq -c | sed 's/^ *//')
check "container-image: missing: one line from each task, status 125" \
  "3 kestrune: no such image: nosuch (load it with: kestrune load -i ARCHIVE --name nosuch)|125" "$lines|$status"
left missing

# setup: the image's archive is a pipe that no one writes, so the import
# never ends; scancel still ends the step, as it ends any other.
fifo=$shared/never.tar
runuser -u "$user_name" -- mkfifo "$fifo"
job=$(as sbatch --parsable -N1 -o /dev/null --wrap "srun --container-image=$fifo true")
helper_up() { sandbox_pids | grep -q ' kestrune '; }
if wait_for 60 helper_up; then
  as scancel "$job"
  wait_for 30 job_done "$job"
  check "container-image: setup: scancel ends a step whose sandbox is still being set up" "" \
    "$(squeue -h -j "$job" 2>/dev/null)"
else
  not_ok "container-image: setup: the step's helper did not come up" "$(squeue -j "$job" 2>&1)"
fi
# Whatever still waits for the pipe gets its end.
timeout 5 sh -c ': >"$1"' sh "$fifo"
left setup

# array: every step names the saved file; each node's store imports it once
# (tar counts its runs in the node's own directory).
mkdir -p "$scratch/tar-wrap"
cat >"$scratch/tar-wrap/tar" <<WRAP
#!/bin/sh
echo >>"$local_dir/tar-runs"
sleep 1
exec $(command -v tar) "\$@"
WRAP
chmod 755 "$scratch/tar-wrap" "$scratch/tar-wrap/tar"
cat >"$shared/array.sbatch" <<SCRIPT
#!/bin/sh
#SBATCH --array=1-30
#SBATCH --output=array-%a.out
export KESTRUNE_HOME=$local_dir/kestrune PATH=$scratch/tar-wrap:\$PATH
srun --container-image=$shared/tools.tar sh -c 'echo "task \$SLURM_ARRAY_TASK_ID in \$(cat /etc/image-name)"'
SCRIPT
chown "$user_name:" "$shared/array.sbatch"
job=$(as sbatch --parsable array.sbatch)
wait_for 240 job_done "$job" || not_ok "container-image: array: still running after 4 minutes" "$(squeue -j "$job")"
want="" got=""
for i in $(seq 30); do
  want+="task $i in tools|"
  got+="$(cat "$shared/array-$i.out" 2>&1 | tr '\n' ' ' | sed 's/ $//')|"
done
check "container-image: array: every task ran in the image, nothing else in its output" "$want" "$got"
check "container-image: array: one import on each node" "1 1 1" \
  "$(for n in 1 2 3; do wc -l <"$scratch/cluster/local/node$n/tar-runs" 2>&1; done | tr '\n' ' ' | sed 's/ $//')"
left array

# root
out=$(cd "$shared" && env -i PATH="$scratch/bin:$PATH" SLURM_CONF="$SLURM_CONF" HOME=/root KESTRUNE_HOME="$scratch/root-store" \
  sh -c "kestrune load -i $shared/tools.tar --name tools >/dev/null &&
    srun -N1 --container-image=tools sh -c 'id -u; grep -E \"^Cap(Eff|Prm|Bnd)\" /proc/self/status'" 2>&1)
check "container-image: root: uid 0 inside, no capability" \
  "0|CapPrm:	0000000000000000|CapEff:	0000000000000000|CapBnd:	0000000000000000" \
  "$(tr '\n' '|' <<<"$out" | sed 's/|$//')"
left root

# allocation: the option given to salloc reaches the steps; given to sbatch,
# the batch script itself runs in the image.
out=$(as salloc -Q -N1 --container-image=tools srun cat /etc/image-name 2>&1)
as sbatch --wait -Q -N1 -o "$shared/batch.out" --container-image=tools --wrap 'cat /etc/image-name' >/dev/null 2>&1
check "container-image: allocation: salloc's option reaches its steps, sbatch's the batch script" "tools|tools" \
  "$out|$(cat "$shared/batch.out")"
left allocation

# unused
out=$(as srun -N3 sh -c 'echo "$(readlink /proc/self/ns/mnt) $HOST_ONLY"' 2>&1 | sort -u)
check "container-image: unused: a plain srun runs on the nodes as before" "$(sed 's/$/ secret/' <<<"$node_ns")" "$out"
summary
