#!/usr/bin/env bash
# kestrune under a real Slurm: a single-node cluster of the tests' own
# (cluster.sh), and jobs on it as root and as the unprivileged user
# kestrune-test, each user with one store on a path all jobs share.
#   tests/slurm/run.sh [BUILD_DIR]
#
#   job steps     srun kestrune ...: output, exit status, kestrune's own 125,
#                 and a job step's standard input kept out of the sandbox
#   job array     the README's build.sbatch, exactly as the README shows it,
#                 as 20 tasks that start together on an empty store: each
#                 task's output holds its own task id, all exit 0, and the
#                 image is imported once although every task loads it
#   cancel        scancel of a job whose sandbox runs `sleep 300 & sleep 301`
#   time-out      the same job past its --time limit of one minute, which
#                 Slurm notices at its next check of time limits, up to half
#                 a minute later: this test costs 60 to 90 seconds, spent
#                 while the others run
#
# After a cancel or time-out no process of the job may be left: kestrune,
# bwrap and everything in the sandbox carry a token of the job (in their
# arguments or environment) that the test looks for in /proc.
#
# Speaks TAP: one line per check, then the plan; exits 1 when a check failed.
# Where Slurm cannot run (not root, not installed, no user namespaces, the
# daemons do not come up), every check is skipped with the reason, and the
# status is 77.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:-build}
[ -d "$build" ] || build=$repo/$build
build=$(cd "$build" && pwd)
# shellcheck source=SCRIPTDIR/cluster.sh
. "$here/cluster.sh"

users=(root kestrune-test)
checks_per_user=(steps array cancel time-out)
tally_name=slurm
. "$here/tally.sh"
skip_all() {
  local u c names=()
  for u in "${users[@]}"; do
    for c in "${checks_per_user[@]}"; do names+=("$u: $c"); done
  done
  skip_rest "$1" "${names[@]}"
}

why_not() {
  [ "$(id -u)" -eq 0 ] || {
    echo "needs root, to start slurmd and submit jobs as $user_name"
    return
  }
  local p
  for p in munged mungekey slurmctld slurmd sinfo srun sbatch scancel squeue scontrol runuser setpriv setsid bwrap tar busybox; do
    command -v "$p" >/dev/null 2>&1 || {
      echo "$p is not installed (scripts/install-deps.sh test installs it)"
      return
    }
  done
  bwrap --unshare-user --unshare-pid --ro-bind / / --proc /proc --dev /dev true 2>/dev/null ||
    echo "bwrap cannot build a sandbox here (no user namespaces?)"
}
user_name=kestrune-test
reason=$(why_not)
[ -n "$reason" ] && skip_all "$reason"
id "$user_name" >/dev/null 2>&1 || useradd --create-home --shell /bin/sh "$user_name"

scratch=$(mktemp -d /tmp/kestrune-slurm.XXXXXX)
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

# The binary where every user can run it, and two images: "tiny" for the
# jobs, and builder.tar.gz for the array to load itself.
mkdir -p "$scratch/bin"
cp "$build/kestrune" "$scratch/bin/"
"$repo/scripts/busybox-rootfs.sh" "$scratch/rootfs" || skip_all "no root filesystem for the images"
echo builder >"$scratch/rootfs/etc/image-name"
tar -C "$scratch/rootfs" -czf "$scratch/image.tar.gz" .
chmod -R a+rX "$scratch/bin" "$scratch/image.tar.gz"

if ! slurm_start "$scratch/cluster" 2>"$scratch/start.err"; then
  skip_all "Slurm did not start here: $(tr '\n' ' ' <"$scratch/start.err")"
fi
echo "# slurm: a single node ($(hostname -s), $(nproc) CPUs) is up"

# shared USER: the user's directory on the path that all jobs share.
shared() { echo "$scratch/shared/$1"; }

# as USER COMMAND...: COMMAND as USER, in USER's project directory, with only
# the environment a user of kestrune on this cluster would have.
as() {
  local u=$1
  shift
  local home
  home=$(getent passwd "$u" | cut -d: -f6)
  (cd "$(shared "$u")/project" && runuser -u "$u" -- env -i HOME="$home" USER="$u" LOGNAME="$u" \
    PATH="${EXTRA_PATH:+$EXTRA_PATH:}$scratch/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin" \
    SLURM_CONF="$SLURM_CONF" KESTRUNE_HOME="$(shared "$u")/kestrune" "$@")
}

# token_pids TOKEN: "PID NAME" of every process that carries TOKEN.
token_pids() {
  local p
  for p in /proc/[0-9]*; do
    if grep -qsF "$1" "$p/cmdline" "$p/environ"; then echo "${p#/proc/} $(cat "$p/comm" 2>/dev/null)"; fi
  done
}

# wait_for SECONDS COMMAND...: polls COMMAND until it succeeds; false after SECONDS.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -ge "$deadline" ] && return 1
    sleep 0.5
  done
}
job_state() { scontrol -o show job "$1" 2>/dev/null | grep -oE 'JobState=[A-Z_]+' | head -1 | cut -d= -f2; }
state_is() { [ "$(job_state "$1")" = "$2" ]; }
sandbox_up() {
  local procs
  procs=$(token_pids "$1")
  grep -q ' bwrap$' <<<"$procs" && [ "$(grep -c ' sleep$' <<<"$procs")" -eq 2 ]
}
no_token_left() { [ -z "$(token_pids "$1")" ]; }
array_done() { [ -z "$(squeue -h -j "$1" 2>/dev/null)" ]; }

# A job whose sandbox sleeps, with a token of its own; prints its job id.
sleeping_job() {
  local u=$1 token=$2
  shift 2
  as "$u" sbatch --parsable --output="$token.out" "$@" \
    --wrap "kestrune run --rm -e KESTRUNE_TEST_TOKEN=$token tiny sh -c 'sleep 300 & sleep 301'"
}

# ended_cleanly USER WHAT JOB TOKEN STATE SECONDS: the job reached STATE within SECONDS and
# none of its processes is left.
ended_cleanly() {
  local u=$1 what=$2 job=$3 token=$4 state=$5 timeout=$6
  wait_for "$timeout" state_is "$job" "$state"
  local got
  got=$(job_state "$job")
  wait_for 20 no_token_left "$token"
  local left
  left=$(token_pids "$token")
  if [ "$got" = "$state" ] && [ -z "$left" ]; then ok "$u: $what: job $state, no process left"; else
    not_ok "$u: $what" "$(printf 'job state: %s (expected %s)\nprocesses left:\n%s' "$got" "$state" "$left")"
  fi
}

# The README's job script, character for character.
sbatch_script() {
  awk '/^## Many sandboxes and batch schedulers/ { section = 1 }
       section && prev == "```sh" && $0 == "#!/bin/sh" { body = 1 }
       body && $0 == "```" { exit }
       body { print }
       { prev = $0 }' "$repo/README.md"
}

for u in "${users[@]}"; do
  mkdir -p "$(shared "$u")/project"
  cp "$scratch/image.tar.gz" "$(shared "$u")/project/builder.tar.gz"
  chown -R "$u:" "$(shared "$u")"
  out=$(as "$u" kestrune load -i "$scratch/image.tar.gz" --name tiny 2>&1)
  [ "$out" = "Loaded image: tiny" ] || not_ok "$u: load tiny" "$out"
done

# The time-out jobs first: they take longest, and the other checks run meanwhile.
declare -A timeout_job
for u in "${users[@]}"; do
  timeout_job[$u]=$(sleeping_job "$u" "$(basename "$scratch")-timeout-$u" --time=1)
done

steps() {
  local u=$1
  local -a cases=(
    # stdin|command|stdout|stderr line|status
    "|sh -c 'echo out; echo err >&2; exit 3'|out|err|3"
    "|sh -c 'kill -9 \$\$'|||137"
    "|sh -c 'echo \${SLURM_JOB_ID-none}'|none||0"
    "secret|cat|||0"
  )
  local c input cmd want_out want_err want_status out err status
  for c in "${cases[@]}"; do
    IFS='|' read -r input cmd want_out want_err want_status <<<"$c"
    out=$(printf '%s' "$input" | as "$u" sh -c "srun kestrune run --rm tiny $cmd" 2>"$scratch/err")
    status=$?
    err=$(grep -v '^srun: ' "$scratch/err")
    check "$u: srun kestrune run --rm tiny $cmd${input:+ <<< $input}" "$want_out|$want_err|$want_status" \
      "$out|$err|$status"
  done
  out=$(as "$u" srun kestrune run --rm nosuch true 2>"$scratch/err")
  status=$?
  check "$u: srun with kestrune's own error" \
    "|kestrune: no such image: nosuch (load it with: kestrune load -i ARCHIVE --name nosuch)|125" \
    "$out|$(grep -v '^srun: ' "$scratch/err")|$status"
}

array() {
  local u=$1 project
  project=$(shared "$u")/project
  sbatch_script >"$project/build.sbatch"
  if ! grep -qx '#SBATCH --array=1-20' "$project/build.sbatch"; then
    not_ok "$u: job array: README.md shows no build.sbatch of 20 tasks" "$(cat "$project/build.sbatch")"
    return
  fi
  cat >"$project/build.sh" <<'EOF'
echo "part $SLURM_ARRAY_TASK_ID built in $(cat /etc/image-name)"
EOF
  # tar as it is, two seconds late, counting its runs: every task that starts
  # with the first one meets that task's import.
  mkdir -p "$project/slow-tar"
  cat >"$project/slow-tar/tar" <<EOF
#!/bin/sh
echo >>"\$(dirname "\$0")/runs"
sleep 2
exec $(command -v tar) "\$@"
EOF
  chmod 755 "$project/slow-tar/tar"
  chown -R "$u:" "$project"

  local job
  job=$(EXTRA_PATH=$project/slow-tar as "$u" sbatch --parsable build.sbatch)
  wait_for 240 array_done "$job" || not_ok "$u: job array: still running after 4 minutes" "$(squeue -j "$job")"
  local want="" got="" i waited=0
  for i in $(seq 20); do
    want+="$i: part $i built in builder"$'\n'
    # Lines other than the build's may only be the load's: no error line.
    got+="$i: $(grep -vE '^(Loaded image: builder|Image already loaded: builder)$' "$project/build-$i.out" 2>&1)"$'\n'
    grep -q 'Image already loaded' "$project/build-$i.out" 2>/dev/null && waited=$((waited + 1))
  done
  check "$u: job array: every task's output holds its own task id" "$want" "$got"
  local states
  states=$(scontrol -o show job "$job" | grep -oE 'JobState=[A-Z]+ .*ExitCode=[0-9:]+' |
    sed -E 's/JobState=([A-Z]+) .*ExitCode=([0-9:]+)/\1 \2/' | sort | uniq -c | sed 's/^ *//')
  check "$u: job array: every task's state and exit code" "20 COMPLETED 0:0" "$states"
  check "$u: job array: the image was imported once, with $waited tasks waiting for it" "1" \
    "$(wc -l <"$project/slow-tar/runs" 2>/dev/null)"
  [ "$waited" -gt 0 ] || not_ok "$u: job array: no task met the import in progress; the race went untested"
}

cancel() {
  local u=$1 token job
  token=$(basename "$scratch")-cancel-$u
  job=$(sleeping_job "$u" "$token")
  if ! wait_for 60 sandbox_up "$token"; then
    not_ok "$u: cancel: the sandbox did not come up" "$(token_pids "$token"; cat "$(shared "$u")/project/$token.out")"
    return
  fi
  as "$u" scancel "$job"
  ended_cleanly "$u" "scancel" "$job" "$token" CANCELLED 30
}

for u in "${users[@]}"; do
  steps "$u"
  array "$u"
  cancel "$u"
done
echo "# slurm: waiting for the time-out jobs (${SECONDS}s so far)"
for u in "${users[@]}"; do
  ended_cleanly "$u" "time-out after --time=1" "${timeout_job[$u]}" "$(basename "$scratch")-timeout-$u" TIMEOUT 150
done
summary
