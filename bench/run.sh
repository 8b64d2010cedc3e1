#!/usr/bin/env bash
# Benchmark of the scenario simulator: the optimised build runs the 15-minute E-stop override
# scenario with the default cost model, a few times on each core (the host build of the
# firmware, and the chip image on the emulated Cortex-M4F), and reports simulated seconds per
# wall second: the best and the median of the runs. Extra arguments go to fluidiser-sim.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-5}
scenario=examples/estop-override.scenario

cmake --preset release >/dev/null
cmake --build --preset release --target fluidiser-sim fluidiser_image >/dev/null
sim=build/release/host/fluidiser-sim/fluidiser-sim
image=build/release/chip-image/chip/fluidiser.elf

bench() {
    local core=$1
    shift
    local speeds=() line speed
    for ((i = 0; i < runs; i++)); do
        line=$("$sim" --quiet "$@" "$scenario" | grep '^summary:')
        speed=$(sed -E 's/.* ([0-9.]+) simulated s per wall s.*/\1/' <<<"$line")
        speeds+=("$speed")
    done
    echo "last run ($core): $line"
    printf '%s\n' "${speeds[@]}" | sort -g | awk -v scenario="$scenario" -v core="$core" '
        { v[NR] = $1 }
        END {
            printf "benchmark %s, %s, %d runs: best %.0f, median %.0f simulated s per wall s\n",
                   scenario, core, NR, v[NR], v[int((NR + 1) / 2)]
        }'
}

bench "host core" "$@"
bench "emulated core (the chip image)" --image "$image" "$@"
