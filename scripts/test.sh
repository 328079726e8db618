#!/usr/bin/env bash
# Installs, builds and runs the whole test suite:
#  0. the page scripts through the JavaScript linter;
#  1. the test build (fake tools, test CA, local exam-platform origin): unit and functional tests,
#     the functional ones in real windows under Xvfb;
#  2. the release executable, and its smoke test in a real window;
#  3. the unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer;
#  4. the threaded unit tests under ThreadSanitizer;
#  5. short fuzz runs of the command-argument reader, the scanner's process-listing path and
#     the update check's answer parser and version order.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
# Test-build exam-platform port and first Xvfb server number; change them to run several
# checkouts' suites side by side.
port="${VX_TEST_PORT:-18443}"
xvfb_num="${VX_XVFB_NUM:-99}"
"$root/scripts/setup.sh"
# The page scripts as JavaScript (eslint.config.mjs).
(cd "$root" && npx --no-install eslint src)

test_dir="$root/build/test"
pki="$test_dir/pki"
mkdir -p "$test_dir"
if [ -x "$root/tests/support/make_pki.sh" ]; then
  "$root/tests/support/make_pki.sh" "$pki" >/dev/null
fi
cmake -S "$root" -B "$test_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVX_TEST_BUILD=ON \
  -DVX_EXAM_PLATFORM_ORIGIN="https://localhost:$port" \
  -DVX_TEST_CA_FILE="$pki/ca.pem" \
  -DVX_TOOL_ROOT="$root/tests/support/fake-root" \
  -DVX_SHIPPED_BINARY="$root/build/shipped/vx-lockdown" >/dev/null
cmake --build "$test_dir" -j "$jobs"

# Every ctest run's closing counts, for the summary line at the end.
counts="$(mktemp)"
trap 'rm -f "$counts"' EXIT
record() { tee -a "$counts"; }  # with pipefail, a failing ctest still fails the step

run_display() {
  if [ -n "${DISPLAY:-}" ]; then "$@"; else xvfb-run -a -n "$xvfb_num" -s "-screen 0 1280x800x24" "$@"; fi
}
run_display ctest --test-dir "$test_dir" -j "$jobs" -L unit --output-on-failure | record
# The real client, one window at a time, with the machine to itself.
run_display ctest --test-dir "$test_dir" -L functional --output-on-failure | record

# The shipped executable (release, no test seams) builds with warnings as errors too.
release_dir="$root/build/shipped"
cmake -S "$root" -B "$release_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$release_dir" -j "$jobs" --target vx-lockdown
if nm -C "$release_dir/vx-lockdown" | grep -qiE 'mock|testing::'; then
  echo "the release executable holds test code" >&2
  exit 1
fi
# Nor the test builds' development server, which would be granted every command.
if grep -qaF 'http://localhost:3000' "$release_dir/vx-lockdown"; then
  echo "the release executable names the development server" >&2
  exit 1
fi
# ... and starts: its smoke test in a real window, without network (tests/functional/test_shipped.py).
run_display ctest --test-dir "$test_dir" -L shipped --output-on-failure | record

asan_dir="$root/build/asan"
cmake -S "$root" -B "$asan_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVX_TEST_BUILD=ON \
  -DVX_SANITIZE=ON >/dev/null
cmake --build "$asan_dir" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$asan_dir" -j "$jobs" -L unit --output-on-failure | record

# ThreadSanitizer where threads meet: the runtime, the shell's thread hops, the heartbeat loop,
# the audio thread, the kiosk tail, the exam workers, the scanner's cache lock and its loop, the
# loop supervisor, the display watcher, the update check's worker, the media step posted from
# a worker and the commands that run on workers.
tsan_dir="$root/build/tsan"
cmake -S "$root" -B "$tsan_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVX_TEST_BUILD=ON \
  -DVX_TSAN=ON >/dev/null
cmake --build "$tsan_dir" -j "$jobs"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$tsan_dir" -j "$jobs" -L unit -R "Runtime|Shell|Heartbeat|Audio|Kiosk|Exam|ScannerTools|ScanLoop|Supervisor|Display|UpdateApply|MediaEnable|Commands" --output-on-failure | record

"$root/scripts/fuzz.sh" args 20
"$root/scripts/fuzz.sh" scanner 20
"$root/scripts/fuzz.sh" update_answer 10
"$root/scripts/fuzz.sh" semver 10
"$root/scripts/fuzz.sh" filename 20

total=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1 \2/p' "$counts" |
  awk '{ failed += $1; all += $2 } END { printf "%d passed, %d failed\n", all - failed, failed }')
echo "$total"
