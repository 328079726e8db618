#!/usr/bin/env bash
# Builds one libFuzzer target (fuzz/fuzz_NAME.cpp) with clang 19 and runs it for the given number
# of seconds (default 60), starting from the seed corpus in fuzz/corpus/NAME, with fuzz/NAME.dict.
# New inputs and any crash reproducer go under build/fuzz/NAME; the seed corpus stays as it is.
#   scripts/fuzz.sh args|scanner|update_answer|semver|filename [seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
name="${1:?usage: fuzz.sh NAME [seconds]}"
seconds="${2:-60}"
build="$root/build/fuzz"

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "vx_fuzz_$name"

mkdir -p "$build/$name/corpus" "$build/$name/artifacts"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  "$build/vx_fuzz_$name" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -max_len=4096 \
  -dict="$root/fuzz/$name.dict" -print_final_stats=1 -artifact_prefix="$build/$name/artifacts/" \
  "$build/$name/corpus" "$root/fuzz/corpus/$name"
