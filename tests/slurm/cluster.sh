# shellcheck shell=bash
# A single-node Slurm of the tests' own, sourced by run.sh:
#
#   slurm_start DIR [NODES LOCAL]
#                     munged, slurmctld and slurmd with their configuration,
#                     keys, sockets, state and logs under DIR, on free ports
#                     of their own; returns once sinfo shows every node idle,
#                     with SLURM_CONF exported. On failure it prints why to
#                     standard error, stops what it started and returns 1.
#                     With NODES, a cluster of that many nodes node1, node2,
#                     ... on this host: Slurm's several daemons per host, one
#                     slurmd per node on a port of its own, each in a mount
#                     namespace of its own in which LOCAL (an empty directory)
#                     is the node's own DIR/local/NODE, so that the jobs of
#                     each node see a node-local directory at one path.
#                     Lines of SLURM_EXTRA_CONF, when set, are added to
#                     slurm.conf (a plugin stack, a TmpFS, MPI settings).
#   slurm_stop        cancels every job, waits for them to end and stops the
#                     daemons by their pids.
#
# The node is this host under its short name, with all its cores. Jobs are
# tracked by their process tree (proctrack/linuxproc) and nothing else is
# set up for them (no cgroups), so no host configuration is needed and other
# runs of the same tests on this machine do not get in the way. Up to four
# jobs share a core, so that jobs that only sleep do not hold up the others
# on a machine with few cores. KillWait is short, so that a cancelled job or
# one past its time limit ends within a few seconds of Slurm noticing.
#
# The daemons run in the foreground as children of this shell with SIGKILL
# as their parent-death signal: they go when the tests go, however that is.
# Jobs that still run then are ended by slurm_stop, which the tests call on
# exit, interrupt and termination; only a SIGKILL of the tests leaves them to
# run out (slurmstepd outlives slurmd).

slurm_pids=()

# free_port [COUNT]: a TCP port on 127.0.0.1 that nothing listens on, chosen
# at random so that concurrent runs rarely try the same one, together with
# the COUNT ports above it (default 1): slurmctld takes the first, each
# slurmd one of the others.
free_port() {
  local port i taken
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % 40000))
    taken=0
    for i in $(seq 0 "${1:-1}"); do
      if (: <>"/dev/tcp/127.0.0.1/$((port + i))") 2>/dev/null; then taken=1; fi
    done
    if [ $taken -eq 0 ]; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# daemon LOG PROGRAM ARGS...: starts one daemon in the foreground, in the
# background, in a session of its own: an interrupt from the terminal reaches
# the tests, whose clean-up still needs the daemons to end the jobs.
daemon() {
  local log=$1
  shift
  setpriv --pdeathsig KILL -- setsid -- "$@" >"$log" 2>&1 </dev/null &
  slurm_pids+=($!)
}

# slurm_why DIR: the first errors the daemons logged, for the skip message.
slurm_why() {
  grep -hE 'error|fatal|Error' "$1"/log/*.out 2>/dev/null | grep -vE 'pmix|MPI|mpi/|MailProg|state file|NOTE:|hwloc' |
    head -3
}

# slurm_write_conf DIR PORT HOST NODES: one node, the host itself, when NODES is 1.
slurm_write_conf() {
  local dir=$1 port=$2 host=$3 nodes=$4
  local spool=$dir/spool pidfile=$dir/slurmd.pid log=$dir/log/slurmd.log
  if [ "$nodes" -gt 1 ]; then spool=$dir/spool/%n pidfile=$dir/slurmd.%n.pid log=$dir/log/slurmd.%n.log; fi
  cat >"$dir/slurm.conf" <<EOF
ClusterName=kestrune-test
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$port
SlurmdPort=$((port + 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/munge.socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$pidfile
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
MailProg=/bin/true
ReturnToService=2
KillWait=2
OverTimeLimit=0
EOF
  if [ -n "${SLURM_EXTRA_CONF:-}" ]; then printf '%s\n' "$SLURM_EXTRA_CONF" >>"$dir/slurm.conf"; fi
  if [ "$nodes" -eq 1 ]; then
    echo "NodeName=$host NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN" >>"$dir/slurm.conf"
  else
    # The nodes share the host's cores: two each, so that the tasks of an
    # array go to all of them.
    local n
    for n in $(seq "$nodes"); do
      echo "NodeName=node$n NodeHostname=$host NodeAddr=127.0.0.1 Port=$((port + n)) CPUs=2 State=UNKNOWN"
    done >>"$dir/slurm.conf"
  fi
  echo "PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP OverSubscribe=FORCE:4" >>"$dir/slurm.conf"
}

slurm_try() {
  local dir=$1 nodes=$2 local_dir=$3 port host n
  port=$(free_port "$nodes") || {
    echo "no free TCP port on 127.0.0.1" >&2
    return 1
  }
  host=$(hostname -s)
  rm -rf "$dir/state" "$dir/spool" "$dir/log"
  mkdir -p "$dir/state" "$dir/spool" "$dir/log" || return 1
  slurm_write_conf "$dir" "$port" "$host" "$nodes"
  export SLURM_CONF=$dir/slurm.conf

  daemon "$dir/log/slurmctld.out" slurmctld -D -i -f "$SLURM_CONF"
  if [ "$nodes" -eq 1 ]; then
    daemon "$dir/log/slurmd.out" slurmd -D -f "$SLURM_CONF"
  else
    for n in $(seq "$nodes"); do
      mkdir -p "$dir/spool/node$n" "$dir/local/node$n" && chmod 1777 "$dir/local/node$n" || return 1
      # shellcheck disable=SC2016
      daemon "$dir/log/slurmd.node$n.out" unshare --mount --propagation private -- \
        sh -c 'mount --bind "$1" "$2" && exec slurmd -D -N "$3" -f "$4"' sh \
        "$dir/local/node$n" "$local_dir" "node$n" "$SLURM_CONF"
    done
  fi
  local idle
  idle=$(for n in $(seq "$nodes"); do echo idle; done)
  for _ in $(seq 120); do
    [ "$(sinfo -h -N -o %T 2>/dev/null)" = "$idle" ] && return 0
    local pid
    for pid in "${slurm_pids[@]}"; do
      kill -0 "$pid" 2>/dev/null || {
        echo "a Slurm daemon ended at start: $(slurm_why "$dir")" >&2
        return 1
      }
    done
    sleep 0.25
  done
  echo "the nodes did not become idle within 30 seconds: $(slurm_why "$dir")" >&2
  return 1
}

slurm_start() {
  local dir=$1 nodes=${2:-1} local_dir=${3:-}
  mkdir -p "$dir/munge" && chmod 755 "$dir" "$dir/munge" || return 1
  mungekey --create --keyfile="$dir/munge/munge.key" 2>/dev/null ||
    dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 2>/dev/null || return 1
  chmod 600 "$dir/munge/munge.key"
  daemon "$dir/munge/munged.out" munged --foreground --force --socket="$dir/munge/munge.socket" \
    --key-file="$dir/munge/munge.key" --pid-file="$dir/munge/munged.pid" \
    --log-file="$dir/munge/munged.log" --seed-file="$dir/munge/munged.seed"
  local munged=${slurm_pids[-1]}
  for _ in $(seq 40); do
    [ -S "$dir/munge/munge.socket" ] && break
    kill -0 "$munged" 2>/dev/null || break
    sleep 0.25
  done
  if [ ! -S "$dir/munge/munge.socket" ]; then
    echo "munged did not start: $(grep -m1 -i error "$dir/munge/munged.out")" >&2
    slurm_stop
    return 1
  fi
  # A port may be taken between choosing and binding it; try others.
  for _ in 1 2 3; do
    slurm_try "$dir" "$nodes" "$local_dir" && return 0
    slurm_stop_daemons "${slurm_pids[@]:1}"
    slurm_pids=("$munged")
  done
  slurm_stop
  return 1
}

# slurm_stop_daemons PID...: SIGTERM, then SIGKILL for those still there after five seconds.
slurm_stop_daemons() {
  [ $# -eq 0 ] && return 0
  kill "$@" 2>/dev/null
  local pid alive
  for _ in $(seq 20); do
    alive=0
    for pid in "$@"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ $alive -eq 0 ] && break
    sleep 0.25
  done
  kill -KILL "$@" 2>/dev/null
  wait "$@" 2>/dev/null
  return 0
}

slurm_stop() {
  # Jobs first, while slurmctld and slurmd can still end them. (Slurm's
  # commands keep retrying a controller that is gone; hence the time-outs.)
  if [ ${#slurm_pids[@]} -ge 3 ] && kill -0 "${slurm_pids[1]}" 2>/dev/null; then
    local jobs
    jobs=$(timeout 10 squeue -h -o %A 2>/dev/null)
    if [ -n "$jobs" ]; then
      # shellcheck disable=SC2086
      timeout 10 scancel $jobs 2>/dev/null
      for _ in $(seq 60); do
        [ -z "$(timeout 10 squeue -h -o %A 2>/dev/null)" ] && break
        sleep 0.25
      done
    fi
  fi
  # The Slurm daemons before munged, which they need to the end.
  local n=${#slurm_pids[@]}
  if [ "$n" -gt 1 ]; then slurm_stop_daemons "${slurm_pids[@]:1}"; fi
  if [ "$n" -gt 0 ]; then slurm_stop_daemons "${slurm_pids[0]}"; fi
  slurm_pids=()
}
