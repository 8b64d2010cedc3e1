#!/usr/bin/env bash
# Branch coverage of the firmware sources: builds the coverage preset (firmware libraries
# instrumented), runs every test, and prints gcovr's branch report for firmware/. No threshold.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

cmake --preset coverage >/dev/null
cmake --build --preset coverage
# Counts from an earlier run would add up with this one.
find build/coverage -name '*.gcda' -delete
ctest --preset coverage -j "$(nproc)"

# Branches the compiler adds for exceptions and unreachable code are not the firmware's own.
gcovr --root . --object-directory build/coverage \
    --filter 'firmware/' \
    --branches --exclude-unreachable-branches --exclude-throw-branches \
    --print-summary
