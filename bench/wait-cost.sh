#!/usr/bin/env bash
# What a wait costs: the same span of simulated time run three ways in the release build, a
# plain span (`@T end`), a `wait` whose condition never holds (it times out at T, the line
# after it anchored to it), and an `expect ... within T` that never holds either; each looked at
# every change the run reports. Prints the median wall seconds of RUNS runs (default 5) for
# each, on the host core (SPAN, default 1000s) and on the chip image (EMU_SPAN, default 100s),
# and each one's ratio to the plain span.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-5}
span=${SPAN:-1000s}
emu_span=${EMU_SPAN:-100s}
cmake --preset release >/dev/null
cmake --build --preset release -j "${BUILD_JOBS:-4}" --target fluidiser-sim fluidiser_image >/dev/null
sim=build/release/host/fluidiser-sim/fluidiser-sim
elf=build/release/chip-image/chip/fluidiser.elf

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

scenarios() {  # span
    printf '@%s end\n' "$1" >"$work/span.scenario"
    printf 'wait state FSC_ESTOP timeout %s\n+0ms end\n' "$1" >"$work/wait.scenario"
    printf 'expect state FSC_ESTOP within %s\n' "$1" >"$work/within.scenario"
}

wall_of() {  # arguments...; the summary's wall seconds (a wait that times out exits 1)
    local line
    line=$("$sim" --quiet "$@" 2>/dev/null | grep '^summary:' || true)
    sed -E 's/.* ([0-9.]+)s wall.*/\1/' <<<"$line"
}

median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] }'; }

bench() {  # core name, span, extra arguments...
    local core=$1 length=$2
    shift 2
    scenarios "$length"
    local -A walls=()
    for ((i = 0; i < runs; i++)); do
        for kind in span wait within; do
            walls[$kind]+="$(wall_of "$@" "$work/$kind.scenario")"$'\n'
        done
    done
    local base
    base=$(printf '%s' "${walls[span]}" | median)
    for kind in span wait within; do
        local m
        m=$(printf '%s' "${walls[$kind]}" | median)
        awk -v core="$core" -v span="$length" -v kind="$kind" -v m="$m" -v base="$base" -v n="$runs" \
            'BEGIN { printf "benchmark %s, %s %s, %d runs: median %.3f s wall, %.2fx the plain span\n",
                     core, span, kind, n, m, (base > 0 ? m / base : 0) }'
    done
}

bench "host core" "$span"
bench "emulated core (the chip image)" "$emu_span" --image "$elf"
