#!/usr/bin/env bash
# Installs, builds and starts the client: on the real display when DISPLAY is set, under Xvfb
# otherwise (scripts/launch.py).
#   run.sh                    the demo: a test-seam build on the local demo exam platform
#                             (demo/server.py on https://localhost:18843, fake system tools)
#   run.sh --platform ORIGIN  the production build for the exam platform at ORIGIN
#                             (https://host or https://host:port, no path)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
demo_port=18843

usage() { echo "usage: $0 [--platform https://host[:port]]" >&2; exit 2; }
case "$#:${1:-}" in
  0:) platform="" ;;
  2:--platform) platform="$2" ;;
  1:--platform=*) platform="${1#--platform=}" ;;
  *) usage ;;
esac
if [ "$#" -gt 0 ]; then
  host='[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?'
  port_ok=1
  if [[ "$platform" =~ ^https://$host(\.$host)*(:([0-9]{1,5}))?$ ]]; then
    port=""
    [[ "$platform" =~ :([0-9]+)$ ]] && port="${BASH_REMATCH[1]}"
    if [ -n "$port" ] && { [ "$((10#$port))" -lt 1 ] || [ "$((10#$port))" -gt 65535 ]; }; then
      port_ok=0
    fi
  else
    port_ok=0
  fi
  if [ "$port_ok" -eq 0 ]; then
    echo "$0: '$platform' is not an https origin with no path and a port from 1 to 65535," \
      "such as https://exam.example.org or https://exam.example.org:8443" >&2
    exit 2
  fi
fi

# One build at a time in a build folder: a second run waits until the first one's build is done.
build_locked() {
  local build="$1"
  shift
  mkdir -p "$build"
  exec 9>"$build/.build-lock"
  if ! flock -n 9; then
    echo "$0: another run is building in $build; waiting for it" >&2
    flock 9
  fi
  "$@"
  exec 9>&-
}

"$root/scripts/setup.sh"
if [ -n "$platform" ]; then
  build="$root/build/release"
  build_release() {
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DVX_EXAM_PLATFORM_ORIGIN="$platform" >/dev/null
    cmake --build "$build" --target vx-lockdown
  }
  build_locked "$build" build_release
  exec python3 "$root/scripts/launch.py" --client "$build/vx-lockdown" \
    --screenshot "$build/screenshot.png"
fi

# The demo build: the test seams on, the demo's CA and fake system tools; the client only.
build="$root/build/demo"
build_demo() {
  "$root/tests/support/make_pki.sh" "$build/pki" >/dev/null
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX_TEST_BUILD=ON \
    -DVX_EXAM_PLATFORM_ORIGIN="https://localhost:$demo_port" \
    -DVX_TEST_CA_FILE="$build/pki/ca.pem" -DVX_TOOL_ROOT="$root/demo/fake-root" >/dev/null
  cmake --build "$build" --target vx-lockdown
}
build_locked "$build" build_demo
exec python3 "$root/scripts/launch.py" --client "$build/vx-lockdown" --demo-port "$demo_port" \
  --pki "$build/pki" --screenshot "$build/screenshot.png"
