#!/usr/bin/env bash
# Builds the download file name rule's libFuzzer target with clang 19 and runs it for the given
# number of seconds (default 60), starting from the seed corpus in fuzz/corpus/filename. New
# inputs and any crash reproducer go under build/fuzz; the seed corpus is left as it is.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
build="$root/build/fuzz"

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target vx_fuzz_filename

mkdir -p "$build/corpus-filename" "$build/artifacts"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  "$build/vx_fuzz_filename" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 \
  -max_len=4096 -dict="$root/fuzz/filename.dict" -print_final_stats=1 \
  -artifact_prefix="$build/artifacts/" "$build/corpus-filename" "$root/fuzz/corpus/filename"
