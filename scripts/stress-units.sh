#!/usr/bin/env bash
# Runs the threaded unit-test binaries many times side by side, so that a crash that one suite
# run shows once in a while (at exit, under load) shows here. Counts, per binary, the runs that
# passed, failed, ended by a signal (crashed) or hung, keeps the output of every run that did not
# pass under build/stress/, and fails when any run did not pass.
#
#   bash scripts/stress-units.sh [loops] [runs]      16 loops side by side, 50 runs each
#
# Environment: VX_STRESS_BUILD, the test build whose binaries run (build/test, as scripts/test.sh
# leaves it; build it first);
# VX_STRESS_UNITS, the binaries' group names (the threaded ones by default);
# VX_STRESS_FILTER, a gtest filter for every run;
# VX_STRESS_RUN_LIMIT, the seconds after which a run counts as hung (1200).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
loops="${1:-16}"
runs="${2:-50}"
build="${VX_STRESS_BUILD:-$root/build/test}"
units="${VX_STRESS_UNITS:-runtime sys net shell lockdown commands lib}"
filter="${VX_STRESS_FILTER:-*}"
# Seconds after which a run still going counts as hung: far above a whole binary's run under
# load (the sanitizer builds' lockdown binary takes minutes beside 15 others and a CPU hog).
run_limit="${VX_STRESS_RUN_LIMIT:-1200}"

if [ ! -f "$build/build.ninja" ]; then
  echo "no test build in $build: run scripts/test.sh first, or set VX_STRESS_BUILD" >&2
  exit 2
fi

binaries=()
for unit in $units; do
  binary="$(find "$build" -type f -name "vx_unit_$unit" -perm -u+x | head -n 1)"
  if [ -z "$binary" ]; then
    echo "no binary vx_unit_$unit in $build" >&2
    exit 2
  fi
  binaries+=("$binary")
done

out="$root/build/stress"
rm -rf "$out"
mkdir -p "$out"
results="$(mktemp -d)"
trap 'rm -rf "$results"' EXIT

one_loop() {
  local loop="$1" run binary name rc log
  for run in $(seq "$runs"); do
    for binary in "${binaries[@]}"; do
      name="$(basename "$binary")"
      log="$out/$name-$loop-$run.log"
      rc=0
      timeout -k 10 "$run_limit" "$binary" --gtest_filter="$filter" >"$log" 2>&1 || rc=$?
      echo "$name $rc" >>"$results/$loop"
      if [ "$rc" -eq 0 ]; then rm -f "$log"; fi
    done
  done
}

start=$(date +%s)
echo "$loops loops × $runs runs of: ${units}"
for loop in $(seq "$loops"); do
  one_loop "$loop" &
done
wait
elapsed=$(($(date +%s) - start))

cat "$results"/* | awk -v elapsed="$elapsed" '
  {
    total[$1]++
    if ($2 == 0) passed[$1]++
    else if ($2 == 124 || $2 == 137) hung[$1]++
    else if ($2 > 128) crashed[$1]++
    else failed[$1]++
  }
  END {
    printf "%-22s %6s %6s %6s %6s %6s\n", "binary", "runs", "passed", "failed", "crashed", "hung"
    for (b in total) {
      printf "%-22s %6d %6d %6d %6d %6d\n", b, total[b], passed[b], failed[b], crashed[b], hung[b]
      all += total[b]; bad += total[b] - passed[b]
    }
    printf "%d runs in %d s, %d did not pass\n", all, elapsed, bad
    exit bad > 0
  }' || {
  echo "logs of the runs that did not pass: $out" >&2
  exit 1
}
