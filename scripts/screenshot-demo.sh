#!/usr/bin/env bash
# Makes the README's picture, docs/demo-exam.png (or PNG): the demo of scripts/run.sh on an Xvfb
# server of its own, an exam entered through the page's "Commencer l'examen" button (Return on
# the focused button), and the screen once the page has read a heartbeat that the demo platform
# received. The display (Xvfb with openbox) and the screenshot are scripts/launch.py's.
# Usage: screenshot-demo.sh [PNG]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(realpath -m "${1:-$root/docs/demo-exam.png}")"
work="$(mktemp -d)"
display="" run=""

stop() {
  if [ -n "$1" ] && kill -TERM "$1" 2>/dev/null; then wait "$1" || true; fi
}
cleanup() {
  stop "$run"
  stop "$display"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "$0: $1" >&2
  [ -s "$work/run.log" ] && tail -n 20 "$work/run.log" >&2
  exit 1
}

# Waits until the command succeeds, while scripts/run.sh runs (for at most $2 s, if given).
wait_until() {
  local what="$1" limit="$2"
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@"; do
    if [ -n "$run" ] && ! kill -0 "$run" 2>/dev/null; then fail "scripts/run.sh ended before $what"; fi
    if [ "$limit" -gt 0 ] && [ "$SECONDS" -ge "$deadline" ]; then fail "no $what in $limit s"; fi
    sleep 0.2
  done
}

# The launcher prints the display once its window manager runs.
python3 "$root/scripts/launch.py" --display-only >"$work/display" 2>"$work/display.log" &
display=$!
display_up() {
  [ -s "$work/display" ] && return
  kill -0 "$display" 2>/dev/null || fail "no display: $(cat "$work/display.log")"
  return 1
}
wait_until "display" 40 display_up
DISPLAY="$(cat "$work/display")"
export DISPLAY
# No GPU under Xvfb.
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1

# Builds (as long as that takes), then starts the demo on this display.
bash "$root/scripts/run.sh" >"$work/run.log" 2>&1 &
run=$!
server_log() { sed -n 's/.*demo platform on .* (log: \(.*\))$/\1/p' "$work/run.log"; }
wait_until "demo platform" 0 grep -q "(log: " "$work/run.log"
log="$(server_log)"
count() { grep -c "$1" "$log" || true; }
wait_until "demo page" 60 grep -q "GET /demo/beats " "$log"

window() { xdotool search --onlyvisible --name '^Corvane Examen$' | head -n 1; }
wait_until "client window" 30 test -n "$(window)"
wid="$(window)"
xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || true
xdotool key Return

wait_until "heartbeat" 35 grep -q "POST /api/lockdown/native-heartbeat 200" "$log"
# Two reads of the beats after it: the page shows the beat, and the entry's events are in.
polls="$(count "GET /demo/beats ")"
two_more() { [ "$(count "GET /demo/beats ")" -ge $((polls + 2)) ]; }
wait_until "page update" 20 two_more
sleep 1  # painted

python3 "$root/scripts/launch.py" --screenshot-now "$out"
echo "$out"
