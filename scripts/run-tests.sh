#!/usr/bin/env bash
# Runs every test of the tree built in $1 as one CTest run over the stages of
# tests/stages (configured in $1/stages), and ends with one line that adds
# them up, taken from CTest's own record of the run:
#
#   unit, blackbox  the unit tests and the black-box suite, each test counted
#   blackbox-bwrap-0.8.0
#                   the black-box suite again against Debian 12's first
#                   bubblewrap, each test counted (scripts/fetch-bwrap.sh)
#   unprivileged    the black-box suite again as a user who is not root, and
#                   once more against that bubblewrap
#   slurm           jobs under a single-node Slurm that the stage starts and
#                   stops, as root and as a user
#   slurm-nodes     the cluster workflow on three Slurm nodes on this host
#   slurm-spank     srun --container-image (the Slurm plugin) on three nodes,
#                   MPI over PMIx among it
#   release         man page, completions, install, static binary, package
#   hardening       everything again under ASan/UBSan; short fuzzing runs
#   arm64           the static aarch64 binary and the unit tests, cross-built
#                   and run under qemu-aarch64-static
#   lint            clang-format and clang-tidy
#
# A stage that cannot run here (Slurm without root, say) is skipped and says
# why. Every stage runs even when an earlier one failed; the status says
# whether all of them passed. The shell stages print one TAP line per check;
# the output of every stage is in $1/stages/Testing/Temporary/LastTest.log.
set -uo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd) || exit 1
stages=$build/stages
results=$stages/results.xml

cmake -S tests/stages -B "$stages" -DKESTRUNE_BUILD="$build" >/dev/null || exit 1
rm -f "$results"
ctest --test-dir "$stages" --output-on-failure -j "$(nproc)" --output-junit "$results"
status=$?

# attribute NAME: the figure of the test suite's attribute NAME.
attribute() { grep -m1 -oE "^[[:space:]]*$1=\"[0-9]+\"" "$results" | grep -oE '[0-9]+'; }
if [ ! -s "$results" ]; then
  echo "total: 0 passed, 1 failed, 0 skipped"
  exit 1
fi
tests=$(attribute tests) failed=$(attribute failures) skipped=$(($(attribute skipped) + $(attribute disabled)))

# Why each skipped stage was skipped: its first TAP "# SKIP" reason, else the
# last line it printed. Stages are named in lower case; a test of the build
# tree's (Suite.Name, also with a pass's prefix) skips on its own.
awk '/<testcase name=/ { match($0, /name="[^"]*"/); name = substr($0, RSTART + 6, RLENGTH - 7); skip = 0 }
     /<skipped / { skip = 1; why = last = "" }
     skip && /<system-out>/ { out = 1; sub(/.*<system-out>/, "") }
     out {
       line = $0; end = sub(/<\/system-out>.*/, "", line)
       if (line ~ /[^[:space:]]/) last = line
       if (why == "" && line ~ /# SKIP /) why = substr(line, index(line, "# SKIP ") + 7)
       if (end) {
         out = skip = 0
         if (why == "") why = last
         gsub(/&lt;/, "<", why); gsub(/&gt;/, ">", why); gsub(/&quot;/, "\"", why); gsub(/&amp;/, "\\&", why)
         if (name !~ /[A-Z]/) print "skipped: " name ": " why
       }
     }' "$results"

echo "the output of every stage: $stages/Testing/Temporary/LastTest.log"
echo
echo "total: $((tests - failed - skipped)) passed, $failed failed, $skipped skipped"
exit $status
