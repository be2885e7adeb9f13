#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the browser needs.
# Idempotent: packages already present are not touched, and the package lists are only
# refreshed when something is missing.
set -euo pipefail

packages=(
    # build
    build-essential cmake ninja-build pkg-config clang clang-format python3
    # libraries
    libwebkit2gtk-4.1-dev nlohmann-json3-dev libcpp-httplib-dev libcurl4-openssl-dev
    libzip-dev libsodium-dev libicu-dev
    # run time beside the engine
    libgl1-mesa-dri gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
    fonts-noto-color-emoji
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
    xvfb xauth openbox xdotool imagemagick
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
