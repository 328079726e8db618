#!/usr/bin/env bash
# Installs, builds (release) and starts the client: on the real display when DISPLAY is set,
# under Xvfb otherwise.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/release" --target vx-lockdown
if [ -n "${DISPLAY:-}" ]; then
  exec "$root/build/release/vx-lockdown"
else
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$root/build/release/vx-lockdown"
fi
