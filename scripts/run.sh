#!/usr/bin/env bash
# Installs what is needed, builds the browser (only its executable with the module of its web
# processes beside it in build/src/program/web-process/, not the tests and
# benchmarks) and starts it.
# The data directory is TIRVO_DATA_DIR when set, else ~/.local/share/TirvoBrowser.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh browser
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found. Start the browser under Xvfb with: scripts/with-display.sh scripts/run.sh" >&2
    exit 1
fi
exec build/src/program/tirvo-browser
