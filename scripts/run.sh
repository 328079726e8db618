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
  if ! [[ "$platform" =~ ^https://$host(\.$host)*(:[0-9]{1,5})?$ ]]; then
    echo "$0: the platform is an https origin with no path, such as https://exam.example.org" >&2
    exit 2
  fi
fi

"$root/scripts/setup.sh"
if [ -n "$platform" ]; then
  build="$root/build/release"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVX_EXAM_PLATFORM_ORIGIN="$platform" >/dev/null
  cmake --build "$build" --target vx-lockdown
  exec python3 "$root/scripts/launch.py" --client "$build/vx-lockdown" \
    --screenshot "$build/screenshot.png"
fi

# The demo build: the test seams on, the demo's CA and fake system tools; the client only.
build="$root/build/demo"
"$root/tests/support/make_pki.sh" "$build/pki" >/dev/null
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX_TEST_BUILD=ON \
  -DVX_EXAM_PLATFORM_ORIGIN="https://localhost:$demo_port" \
  -DVX_TEST_CA_FILE="$build/pki/ca.pem" -DVX_TOOL_ROOT="$root/demo/fake-root" >/dev/null
cmake --build "$build" --target vx-lockdown
exec python3 "$root/scripts/launch.py" --client "$build/vx-lockdown" --demo-port "$demo_port" \
  --pki "$build/pki" --screenshot "$build/screenshot.png"
