#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh                 the browser, its tests and benchmarks in build/
#   scripts/build.sh browser         only the browser's executable, in the same build/
#   scripts/build.sh sanitize        core and unit tests with ASan and UBSan in build-sanitize/
#   scripts/build.sh fuzz            the libFuzzer targets (clang) in build-fuzz/
set -euo pipefail
cd "$(dirname "$0")/.."

kind="${1:-default}"
jobs="$(nproc)"
case "$kind" in
    default)
        cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
        cmake --build build -j "$jobs"
        ;;
    browser)
        # The same tree as the full build, so that a later full build reuses what was built.
        cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
        cmake --build build -j "$jobs" --target tirvo-browser
        ;;
    sanitize)
        cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTIRVO_GUI=OFF \
            -DTIRVO_SANITIZE=ON -DTIRVO_BENCH=OFF >/dev/null
        cmake --build build-sanitize -j "$jobs"
        ;;
    fuzz)
        cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIRVO_GUI=OFF \
            -DTIRVO_FUZZ=ON -DTIRVO_TESTS=OFF -DTIRVO_BENCH=OFF \
            -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
        cmake --build build-fuzz -j "$jobs"
        ;;
    *)
        echo "unknown build kind: $kind" >&2
        exit 2
        ;;
esac
