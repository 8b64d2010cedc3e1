#!/usr/bin/env bash
# Builds and runs everything the project tests: the host build (g++), the sanitizer build and the
# clang++ build, each with all its tests; a short reliability campaign; static analysis of the firmware; and the image for the
# chip with its checks.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

for preset in host host-sanitize host-clang; do
    echo "== $preset: build and test"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset" -j "$(nproc)"
done

# A short reliability campaign: random timelines with the safety rules, on every core.
echo "== reliability campaign, 2000 simulated minutes"
scripts/campaign.sh 2000 build/campaign

if [ -x scripts/static-analysis.sh ]; then
    echo "== static analysis"
    scripts/static-analysis.sh
fi

if [ -x scripts/build-image.sh ]; then
    echo "== image for the TM4C123GH6PM"
    scripts/build-image.sh
fi
