#!/bin/sh
# Start-up benchmark: the client (release, test seams for the local origin and test CA) against
# a floor program (one GTK window with one web view loading the same page). Reports the median
# time from process start to the start page's load event and the peak RSS, over N runs.
# Usage: scripts/bench-startup.sh [RUNS]   (default 10; uses DISPLAY or starts Xvfb)
# VX_TEST_PORT and VX_XVFB_NUM choose the page server's port and the first Xvfb server number, as
# for scripts/test.sh.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-10}
build=${VX_BENCH_BUILD:-$root/build/bench-startup}
VX_TEST_PORT=${VX_TEST_PORT:-18443}
export VX_TEST_PORT

"$root/tests/support/make_pki.sh" "$build/pki"
mkdir -p "$build/fake-root"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX_TEST_BUILD=ON \
  -DVX_EXAM_PLATFORM_ORIGIN="https://localhost:$VX_TEST_PORT" -DVX_TEST_CA_FILE="$build/pki/ca.pem" \
  -DVX_TOOL_ROOT="$build/fake-root" >/dev/null
cmake --build "$build" --target vx-lockdown vx_startup_floor >/dev/null

set -- python3 "$root/bench/startup/measure.py" --runs "$runs" --client "$build/vx-lockdown" \
  --floor "$build/bench/startup/vx_startup_floor" --pki "$build/pki" \
  --fake-root "$build/fake-root"
if [ -n "${DISPLAY:-}" ]; then
  exec "$@"
else
  exec xvfb-run -a -n "${VX_XVFB_NUM:-99}" -s "-screen 0 1920x1080x24" "$@"
fi
