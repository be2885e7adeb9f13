#!/usr/bin/env bash
# Installs what is needed, builds every tree and runs every test:
#   the unit tests, the engine contract tests, the page and end-to-end tests (under Xvfb),
#   the unit tests again with AddressSanitizer and UndefinedBehaviorSanitizer, and each fuzzer
#   for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh default
scripts/build.sh sanitize
scripts/build.sh fuzz

jobs="$(nproc)"

echo "== tests (under X) =="
scripts/with-display.sh ctest --test-dir build --output-on-failure -j "$jobs"

echo "== unit tests with ASan and UBSan =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

echo "== fuzzers =="
fuzz_seconds="${TIRVO_FUZZ_SECONDS:-60}"
for fuzzer in build-fuzz/tests/fuzz/fuzz_*; do
    [ -x "$fuzzer" ] || continue
    name="$(basename "$fuzzer")"
    corpus="$(mktemp -d)"
    seeds="tests/fuzz/corpus/${name#fuzz_}"
    args=("$corpus")
    [ -d "$seeds" ] && args+=("$seeds")
    echo "$name for ${fuzz_seconds}s"
    "$fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=0 "${args[@]}" 2>"$corpus.log" || {
        tail -50 "$corpus.log"
        echo "$name found a failure" >&2
        exit 1
    }
    rm -rf "$corpus" "$corpus.log"
done
echo "all tests passed"
