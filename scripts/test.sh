#!/usr/bin/env bash
# Builds and runs everything the project tests: the host build (g++), the sanitizer build and the
# clang++ build, each with all its tests; the optimised build, built only; a short reliability
# campaign; static analysis of the firmware; and the image for the chip with its checks. Ends
# with a one-line verdict: what ran, what passed, how long each took.
#
# The phases run side by side where they can: the tests that run the emulated board at its paced
# quarter of real time (minutes of wall time on a quarter of a core) start in the host and clang
# builds as soon as their programs are built, and everything else is built and run while they
# wait. The builds follow one another, each on every core; the test runs share the cores. Each
# phase's output goes to its own log, shown when the phase ends. After a failure no further phase
# starts; those running finish.
set -euo pipefail
cd "$(dirname "$0")/.."

start=$SECONDS
jobs=$(nproc)
# Everything but the paced tests gives way to them: they keep to the board's pace only with the
# processor when they need it, and the rest takes as long either way.
yield=(nice -n 5)
work=$(mktemp -d)
order=(setup host host-sanitize host-clang release coverage campaign static-analysis image)
lanes=()

verdict() {
    local status=$?
    local summary= failed= name
    for pid in "${lanes[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    for name in "${order[@]}"; do
        [ -e "$work/$name.done" ] && summary+="$(cat "$work/$name.done");"
        [ -e "$work/$name.failed" ] && failed+="${failed:+, }$name"
    done
    summary=${summary%;}
    if [ "$status" -eq 0 ] && [ -z "$failed" ]; then
        echo "test.sh: PASSED in $((SECONDS - start))s:${summary}"
    else
        echo "test.sh: FAILED in ${failed:-test.sh} after $((SECONDS - start))s (passed:${summary:- nothing})"
        status=1
    fi
    rm -rf "$work"
    exit "$status"
}
trap verdict EXIT

# say TEXT...: one message on the terminal, never in the middle of a phase's log.
say() {
    { flock 9; printf '%s\n' "$@"; } 9>"$work/terminal.lock"
}

# phase NAME COMMAND...: runs it with its output in its own log, shown when it ends, and notes how
# long it took (and its tests, if it ran any: the command writes them to "$counted").
phase() {
    local name=$1
    shift
    [ -e "$work/failed" ] && return 0
    local t=$SECONDS status=0
    say "test.sh: $name started at $((SECONDS - start))s"
    counted=$work/$name.counted
    ("$@") >"$work/$name.log" 2>&1 &
    wait $! || status=$?
    local took=$((SECONDS - t))
    if [ "$status" -eq 0 ]; then
        local tests=
        [ -e "$counted" ] && tests=$(cat "$counted")
        echo " $name ${took}s${tests:+ ($tests)}" >"$work/$name.done"
    else
        touch "$work/$name.failed" "$work/failed"
    fi
    { flock 9; cat "$work/$name.log"; echo "test.sh: $name $([ "$status" -eq 0 ] && echo passed || echo FAILED) in ${took}s"; } \
        9>"$work/terminal.lock"
}

# await FILE: until a phase leaves FILE as its mark, or a phase failed.
await() {
    while [ ! -e "$1" ] && [ ! -e "$work/failed" ]; do
        sleep 1
    done
}

phase setup scripts/setup.sh

# count_tests LOG...: "P/N tests passed" from CTest's summaries, and ", S skipped" when any did not
# run. CTest counts a skipped test (its skip code, or GoogleTest's SKIPPED) in "out of M" and as
# passed in its percentage; a disabled one in neither. Both are listed under "did not run".
count_tests() {
    awk '
        FNR == 1 { listing = 0 }
        / tests failed out of / {
            for (i = 1; i <= NF; ++i) {
                if ($i == "failed") failed += $(i - 2)
                if ($i == "of") { total += $(i + 1); counted = 1 }
            }
        }
        /^The following tests did not run:/ { listing = 1; next }
        listing && /\(Disabled\)$/ { ++disabled; next }
        listing && /\)$/ { ++skipped; next }
        listing { listing = 0 }
        END {
            if (!counted) exit
            printf "%d/%d tests passed", total - failed - skipped, total + disabled
            if (skipped + disabled > 0) printf ", %d skipped", skipped + disabled
        }' "$@"
}

# The tests at the emulated board's pace, and their programs.
paced='^probe_(run_)?on_the_emulated_board$'
paced_programs=(probe_run_board_tests probe_board_tests)

# build_and_test_paced PRESET MARK: the paced tests' programs built and their run started, then,
# once another phase has left MARK, the rest built and every other test run.
build_and_test_paced() {
    local preset=$1 mark=$2
    echo "== $preset: build and test"
    cmake --preset "$preset" >/dev/null
    "${yield[@]}" cmake --build --preset "$preset" --target "${paced_programs[@]}"
    ctest --preset "$preset" -j 2 -R "$paced" >"$work/$preset.paced.log" 2>&1 &
    local paced_run=$!
    touch "$work/$preset.paced-started"
    await "$work/$mark"
    "${yield[@]}" cmake --build --preset "$preset"
    touch "$work/$preset.built"
    local status=0
    "${yield[@]}" ctest --preset "$preset" -j "$jobs" -E "$paced" | tee "$work/$preset.rest.log" || status=$?
    wait "$paced_run" || status=$?
    echo "== $preset: the tests at the emulated board's pace"
    cat "$work/$preset.paced.log"
    count_tests "$work/$preset.rest.log" "$work/$preset.paced.log" >"$counted"
    return "$status"
}

build_and_test() {
    local preset=$1
    shift
    echo "== $preset: build and test"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset" -j "$jobs" "$@" | tee "$work/$preset.ctest.log"
    count_tests "$work/$preset.ctest.log" >"$counted"
}

# The builds one at a time, in this order: the host build's paced tests' programs, the clang
# build's, the rest of the host build, the rest of the clang build.
phase host build_and_test_paced host host-clang.paced-started &
lanes+=($!)
(
    await "$work/host.paced-started"
    phase host-clang build_and_test_paced host-clang host.built
) &
lanes+=($!)
# The rest builds one after the other once both of those are built, while their tests run.
await "$work/host-clang.built"
renice -n 5 -p $$ >/dev/null

# The long examples (the 15-minute override) run in the two builds without the sanitizers; under
# them they would be the suite's critical path.
# So do the sweeps that rerun the firmware thousands of times (a reset at every millisecond, an
# interrupt at every access, the campaign's shrinking): minutes each under the sanitizers, and
# the code they drive is the same code the other tests run there.
phase host-sanitize build_and_test host-sanitize -LE long \
    -E 'ResetAtEveryMillisecond|InterruptAtEveryAccess|shrinks_a_violation'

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
campaign() {
    echo "== reliability campaign, 2000 simulated minutes"
    scripts/campaign.sh 2000 build/campaign
}
phase campaign campaign

if [ -x scripts/static-analysis.sh ]; then
    static_analysis() {
        echo "== static analysis"
        scripts/static-analysis.sh
    }
    phase static-analysis static_analysis
fi

# It configures the host build again (to read its source lists): after that build's own builds.
if [ -x scripts/build-image.sh ]; then
    image() {
        echo "== image for the TM4C123GH6PM"
        scripts/build-image.sh
    }
    phase image image
fi
