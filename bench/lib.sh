# Shared helpers of the benchmark scripts. Each script prints its figures as
#   RESULT <name> <ratio> <target>
# lines, which bench/run-all.sh gathers into one table.

# bench_kestrune: the absolute path of the binary under test ($KESTRUNE, by
# default build/kestrune of this tree); fails when it is not built.
bench_kestrune() {
  local bin=${KESTRUNE:-$(dirname "${BASH_SOURCE[0]}")/../build/kestrune}
  [ -x "$bin" ] || { echo "build kestrune first (make build), or set KESTRUNE" >&2; return 1; }
  echo "$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
}

bench_need_hyperfine() {
  command -v hyperfine >/dev/null 2>&1 && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq hyperfine </dev/null >/dev/null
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
