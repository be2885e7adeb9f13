#!/usr/bin/env bash
# Runs a command with an X display: the current one when DISPLAY is set and reachable,
# otherwise a private Xvfb with openbox as window manager (focus, fullscreen and drags need one).
#   scripts/with-display.sh COMMAND [ARGS...]
set -euo pipefail

if [ -n "${DISPLAY:-}" ] && [ -z "${TIRVO_FORCE_XVFB:-}" ]; then
    exec "$@"
fi

# Xvfb picks a free display number itself and writes it to the descriptor given with
# -displayfd, so that two runs started at the same moment never share one display.
number_file="$(mktemp)"
Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp 3>"$number_file" >/dev/null 2>&1 &
xvfb_pid=$!
cleanup() {
    [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null || true
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    rm -f "$number_file"
}
trap cleanup EXIT

num=""
for _ in $(seq 200); do
    num="$(tr -dc 0-9 <"$number_file")"
    [ -n "$num" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
done
if [ -z "$num" ]; then
    echo "Xvfb did not start" >&2
    exit 1
fi
export DISPLAY=":$num"
openbox >/dev/null 2>&1 &
wm_pid=$!
sleep 0.3

"$@"
