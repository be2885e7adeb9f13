#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the browser needs.
# Idempotent: packages already present are not touched, and the package lists are only
# refreshed when something is missing.
set -euo pipefail

packages=(
    # build
    build-essential cmake ninja-build pkg-config clang clang-format python3
    # libraries
    libwebkit2gtk-4.1-dev nlohmann-json3-dev libmicrohttpd-dev libcurl4-openssl-dev libssl-dev
    libzip-dev libsodium-dev libicu-dev libepoxy-dev libpng-dev libpcre2-dev
    # the updater: the system's CA certificates; openssl signs update manifests
    ca-certificates openssl
    # run time beside the engine
    libgl1-mesa-dri gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
    fonts-noto-color-emoji
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
    libcpp-httplib-dev
    # the engine tests click through XTEST, as a user's pointer does
    libxtst-dev
    xvfb xauth openbox xdotool imagemagick curl unzip dbus-daemon
    # the installer test watches the order of its syncs and renames
    strace
    # the UI benchmarks send their input through XTEST from the measuring process
    python3-xlib
    # a private sound server with a null sink, for the test of the streams' client name
    pulseaudio pulseaudio-utils gstreamer1.0-pulseaudio
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js and the official MCP client for the end-to-end test of the agent server. The client's
# exact versions are pinned in tests/e2e/mcp/package-lock.json; node_modules is installed again
# only when it is missing or was installed from another lock file.
if ! command -v node >/dev/null 2>&1; then
    echo "Installing: nodejs npm"
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
elif ! command -v npm >/dev/null 2>&1; then
    echo "Installing: npm"
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm
fi

mcp_client_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/e2e/mcp"
lock="$mcp_client_dir/package-lock.json"
# Packages come from the npm registry only: a lock file that names another host for a tarball is
# refused before anything is fetched.
if grep -o '"resolved": *"[^"]*"' "$lock" | grep -v '"https://registry\.npmjs\.org/' | grep -q .; then
    echo "$lock names a package source other than the npm registry:" >&2
    grep -o '"resolved": *"[^"]*"' "$lock" | grep -v '"https://registry\.npmjs\.org/' >&2
    exit 1
fi
stamp="$mcp_client_dir/node_modules/.tirvo-lock.sha256"
want="$(sha256sum "$lock" | cut -d' ' -f1)"
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    echo "Installing the MCP client (npm ci in tests/e2e/mcp)"
    (cd "$mcp_client_dir" && npm ci --no-audit --no-fund)
    echo "$want" >"$stamp"
fi
