#!/usr/bin/env bash
# Runs a command with an X display: the current one when DISPLAY is set and reachable,
# otherwise a private Xvfb with openbox as window manager (focus, fullscreen and drags need one).
#   scripts/with-display.sh COMMAND [ARGS...]
set -euo pipefail

if [ -n "${DISPLAY:-}" ] && [ -z "${TIRVO_FORCE_XVFB:-}" ]; then
    exec "$@"
fi

# Find a free display number.
num=90
while [ -e "/tmp/.X11-unix/X$num" ] || [ -e "/tmp/.X$num-lock" ]; do num=$((num + 1)); done

Xvfb ":$num" -screen 0 1920x1200x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
cleanup() {
    [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null || true
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

for _ in $(seq 100); do
    [ -e "/tmp/.X11-unix/X$num" ] && break
    sleep 0.05
done
export DISPLAY=":$num"
openbox >/dev/null 2>&1 &
wm_pid=$!
sleep 0.3

"$@"
