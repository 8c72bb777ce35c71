# Shared helpers of the benchmark scripts. Each script prints its figures as
#   RESULT <name> <ratio> <target>
# lines, which bench/run-all.sh gathers into one table.

# bench_kestrune / bench_kestrune_static: the absolute path of the binary
# under test ($KESTRUNE, by default build/kestrune of this tree) and of the
# fully static one ($KESTRUNE_STATIC, by default build-static/kestrune); each
# fails when its binary is not built.
bench_kestrune() { bench_binary "${KESTRUNE:-}" build/kestrune "make build" KESTRUNE; }
bench_kestrune_static() { bench_binary "${KESTRUNE_STATIC:-}" build-static/kestrune "make static" KESTRUNE_STATIC; }

# bench_binary GIVEN DEFAULT TARGET VAR: GIVEN, else DEFAULT below the tree, made absolute.
bench_binary() {
  local bin=${1:-$(dirname "${BASH_SOURCE[0]}")/../$2}
  [ -x "$bin" ] || { echo "build kestrune first ($3), or set $4" >&2; return 1; }
  echo "$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
}

# bench_deps: installs what the benchmarks use (hyperfine, busybox, ...) when missing.
bench_deps() {
  "$(dirname "${BASH_SOURCE[0]}")/../scripts/install-deps.sh" bench >&2
}

# bench_median JSON INDEX: the median run time of command INDEX of a hyperfine export.
bench_median() {
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["median"])' "$1" "$2"
}

# bench_ratio NAME TARGET JSON: prints the ratio of command 0 to command 1.
bench_ratio() {
  local name=$1 target=$2 json=$3 a b
  a=$(bench_median "$json" 0)
  b=$(bench_median "$json" 1)
  python3 -c 'import sys; print("RESULT %s %.3f %s" % (sys.argv[1], float(sys.argv[2]) / float(sys.argv[3]), sys.argv[4]))' \
    "$name" "$a" "$b" "$target"
}

# bench_alternate WORK OUT ROUNDS WARMUP N1 ARGV1... N2 ARGV2...: times the
# commands invocation by invocation in alternation (bench/alternate.c, built
# into WORK); OUT gets the times of each command's runs.
bench_alternate() {
  local work=$1
  shift
  [ -x "$work/alternate" ] || gcc -O2 -o "$work/alternate" "$(dirname "${BASH_SOURCE[0]}")/alternate.c"
  "$work/alternate" "$@"
}

# bench_alternate_ratio NAME TARGET OUT I J [LABEL_I LABEL_J]: prints the
# ratio of the median time of command I to that of command J (counted from
# 0) of an alternate run. The runs are also cut into ten blocks of
# consecutive rounds; the range of the ten blocks' ratios goes to standard
# error as a measure of the spread. NAME - prints no RESULT line: a figure
# shown for reference.
bench_alternate_ratio() {
  python3 - "$@" <<'PY'
import statistics, sys
name, target, out, i, j = sys.argv[1:6]
labels = sys.argv[6:8] or ["command %s" % i, "command %s" % j]
times = [[int(t) / 1e6 for t in line.split()] for line in open(out)]
a, b = times[int(i)], times[int(j)]
ratio = statistics.median(a) / statistics.median(b)
size = max(1, len(a) // 10)
blocks = [statistics.median(a[k:k + size]) / statistics.median(b[k:k + size])
          for k in range(0, min(size * 10, len(a)), size)]
print("%s %.3f ms / %s %.3f ms = %.3f (medians of %d runs each; ten blocks of %d: %.3f to %.3f)"
      % (labels[0], statistics.median(a), labels[1], statistics.median(b), ratio, len(a), size, min(blocks), max(blocks)),
      file=sys.stderr)
if name != "-":
    print("RESULT %s %.3f %s" % (name, ratio, target))
PY
}

# bench_rounds JSON ROUNDS RUNS PREPARE FLAGS COMMAND...: the commands in
# ROUNDS short rounds of RUNS runs each, PREPARE before every run, each round
# in another order, so that a change in the host's load weighs on all alike;
# FLAGS are more of hyperfine's (one word, maybe empty). JSON gets each
# command's median over all rounds, standard error each median.
bench_rounds() {
  local json=$1 rounds=$2 runs=$3 prepare=$4 flags=$5 round
  shift 5
  local commands=("$@")
  for round in $(seq 1 "$rounds"); do
    local order=() i
    for i in "${!commands[@]}"; do order+=("${commands[(i + round) % ${#commands[@]}]}"); done
    # shellcheck disable=SC2086
    hyperfine $flags --style none --warmup 1 --runs "$runs" --prepare "sh -c '$prepare'" \
      --export-json "$json.$round.json" "${order[@]}" >/dev/null 2>&1
  done
  python3 - "$json" "${commands[@]}" -- "$json".*.json <<'PY'
import json, statistics, sys
args = sys.argv[2:]
cut = args.index("--")
merged, commands, rounds = sys.argv[1], args[:cut], args[cut + 1:]
times = {c: [] for c in commands}
for path in rounds:
    for r in json.load(open(path))["results"]:
        times[r["command"]] += r["times"]
for c in commands:
    print("  %-60.60s median %.3f s over %d runs" % (c, statistics.median(times[c]), len(times[c])), file=sys.stderr)
json.dump({"results": [{"command": c, "median": statistics.median(times[c])} for c in commands]}, open(merged, "w"))
PY
}

# bench_before_ratio JSON INDEX: on standard error, the ratio of command 0 to
# command INDEX, the same command run by the binary before a change.
bench_before_ratio() {
  python3 -c 'import sys; print("  this binary / KESTRUNE_BEFORE: %.3f" % (float(sys.argv[1]) / float(sys.argv[2])), file=sys.stderr)' \
    "$(bench_median "$1" 0)" "$(bench_median "$1" "$2")"
}
