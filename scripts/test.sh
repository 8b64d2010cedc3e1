#!/usr/bin/env bash
# Builds and runs everything the project tests: the host build (g++), the sanitizer build and the
# clang++ build, each with all its tests; the optimised build, built only; a short reliability
# campaign; static analysis of the firmware; and the image for the chip with its checks. Ends
# with a one-line verdict: what ran, what passed, how long each took.
set -euo pipefail
cd "$(dirname "$0")/.."

start=$SECONDS
done_phases=()
current=setup
log=$(mktemp)
verdict() {
    local status=$?
    local summary
    summary=$(IFS=';'; echo "${done_phases[*]:-}")
    if [ "$status" -eq 0 ]; then
        echo "test.sh: PASSED in $((SECONDS - start))s:${summary}"
    else
        echo "test.sh: FAILED in $current after $((SECONDS - start))s (passed before it:${summary:- nothing})"
    fi
    rm -f "$log"
}
trap verdict EXIT

# phase NAME COMMAND...: runs it and notes how long it took (and its tests, if it ran any).
counted=
phase() {
    current=$1
    shift
    local t=$SECONDS
    counted=
    "$@"
    done_phases+=(" $current $((SECONDS - t))s${counted:+ ($counted)}")
}

phase setup scripts/setup.sh

# count_tests LOG: "P/N tests passed" from CTest's summary, and ", S skipped" when any did not run.
# CTest counts a skipped test (its skip code, or GoogleTest's SKIPPED) in "out of M" and as
# passed in its percentage; a disabled one in neither. Both are listed under "did not run".
count_tests() {
    awk '
        / tests failed out of / {
            for (i = 1; i <= NF; ++i) {
                if ($i == "failed") failed = $(i - 2)
                if ($i == "of") total = $(i + 1)
            }
        }
        /^The following tests did not run:/ { listing = 1; next }
        listing && /\(Disabled\)$/ { ++disabled; next }
        listing && /\)$/ { ++skipped; next }
        listing { listing = 0 }
        END {
            if (total == "") exit
            printf "%d/%d tests passed", total - failed - skipped, total + disabled
            if (skipped + disabled > 0) printf ", %d skipped", skipped + disabled
        }' "$1"
}

build_and_test() {
    local preset=$1
    shift
    echo "== $preset: build and test"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset" -j "$(nproc)" "$@" | tee "$log"
    counted=$(count_tests "$log")
}

phase host build_and_test host
# The long examples (the 15-minute override) run in the two builds without the sanitizers; under
# them they would be the suite's critical path.
# So do the sweeps that rerun the firmware thousands of times (a reset at every millisecond, an
# interrupt at every access, the campaign's shrinking): minutes each under the sanitizers, and
# the code they drive is the same code the other tests run there.
phase host-sanitize build_and_test host-sanitize -LE long \
    -E 'ResetAtEveryMillisecond|InterruptAtEveryAccess|shrinks_a_violation'
phase host-clang build_and_test host-clang

# The optimised build of the benchmarks and the campaign, where g++ warns of what it does not see
# at -O0: all of it built (the campaign below builds only its programs), its tests not run, since
# they are the host build's, which ran above.
build_only() {
    echo "== $1: build"
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1"
}
phase release build_only release
# The coverage build is scripts/coverage.sh's; built here so that it cannot rot between its runs.
phase coverage build_only coverage

# A short reliability campaign: random timelines with the safety rules, on every core.
echo "== reliability campaign, 2000 simulated minutes"
phase campaign scripts/campaign.sh 2000 build/campaign

if [ -x scripts/static-analysis.sh ]; then
    echo "== static analysis"
    phase static-analysis scripts/static-analysis.sh
fi

if [ -x scripts/build-image.sh ]; then
    echo "== image for the TM4C123GH6PM"
    phase image scripts/build-image.sh
fi
