#!/usr/bin/env bash
# Benchmark of the scenario simulator: the optimised build runs the 15-minute E-stop override
# scenario with the default cost model, a few times on each core (the host build of the
# firmware, and the chip image on the emulated Cortex-M4F), and reports simulated seconds per
# wall second: the best and the median of the runs. Extra arguments go to fluidiser-sim.
#
# BASE=<commit> also builds that commit (in a temporary git worktree outside the repository,
# removed afterwards) and runs it alternately with this build, so that both see the same load
# on a shared machine; the ratio of the medians is printed. RUNS (default 5) and EMU_RUNS
# (default 3: an emulated run takes about half a minute) set the number of runs. For each core and
# build that has `--speed-figures` it also prints what the shortcuts leave to run: the loop passes
# run a tick, the share of the conversion runs the converter memo replayed, and on the emulated
# core the share of the handlers its handler memo replayed.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-5}
emu_runs=${EMU_RUNS:-3}
scenario=examples/estop-override.scenario

build() {
    (cd "$1" && cmake --preset release >/dev/null &&
        cmake --build --preset release -j "${BUILD_JOBS:-6}" --target fluidiser-sim fluidiser_image >/dev/null)
}

figures=$(mktemp)
trap 'rm -f "$figures"' EXIT
build .
builds=(.)
names=("this build")
if [[ -n ${BASE:-} ]]; then
    base_dir=$(mktemp -d)
    trap 'git worktree remove --force "$base_dir/src" >/dev/null 2>&1 || true; rm -rf "$base_dir" "$figures"' EXIT
    git worktree add --detach "$base_dir/src" "$BASE" >/dev/null 2>&1
    # The configure looks for the dashboard test's npm packages, which git does not hold.
    if [[ -d tests/probe/browser/node_modules && -d $base_dir/src/tests/probe/browser ]]; then
        ln -s "$PWD/tests/probe/browser/node_modules" "$base_dir/src/tests/probe/browser/node_modules"
    fi
    echo "building the base $(git rev-parse --short "$BASE") in $base_dir/src"
    build "$base_dir/src"
    builds+=("$base_dir/src")
    names+=("base $(git rev-parse --short "$BASE")")
fi

# speed_of BUILD ARGS...: simulated seconds per wall second of one run; the run's speed figures,
# where the build has them, in the file $figures.
speed_of() {
    local dir=$1 out sim
    shift
    sim=$dir/build/release/host/fluidiser-sim/fluidiser-sim
    local extra=()
    "$sim" --help | grep -q -- --speed-figures && extra=(--speed-figures)
    out=$("$sim" --quiet "${extra[@]}" "$@" "$scenario")
    grep '^speed figures:' <<<"$out" >"$figures" || true
    sed -E -n 's/^summary:.* ([0-9.]+) simulated s per wall s.*/\1/p' <<<"$out"
}

median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] }'; }
best() { sort -g | tail -n 1; }

bench() {  # core name, runs, image flag (yes/no), extra arguments...
    local core=$1 n=$2 image=$3
    shift 3
    local -a speeds figs
    for b in "${!builds[@]}"; do speeds[b]="" figs[b]=""; done
    for ((i = 0; i < n; i++)); do
        for b in "${!builds[@]}"; do
            local dir=${builds[b]} args=("$@")
            if [[ $image == yes ]]; then
                args=(--image "$dir/build/release/chip-image/chip/fluidiser.elf" "$@")
            fi
            speeds[b]+="$(speed_of "$dir" "${args[@]}")"$'\n'
            figs[b]=$(sed 's/^speed figures: //' "$figures")  # the same in every run
        done
    done
    local medians=()
    for b in "${!builds[@]}"; do
        local m
        m=$(printf '%s' "${speeds[b]}" | median)
        medians+=("$m")
        printf 'benchmark %s, %s, %s, %d runs: best %.0f, median %.0f simulated s per wall s\n' \
            "$scenario" "$core" "${names[b]}" "$n" "$(printf '%s' "${speeds[b]}" | best)" "$m"
        if [[ -n ${figs[b]} ]]; then
            printf 'benchmark %s, %s: %s\n' "$core" "${names[b]}" "${figs[b]}"
        fi
    done
    if ((${#builds[@]} > 1)); then
        awk -v a="${medians[0]}" -v b="${medians[1]}" -v core="$core" \
            'BEGIN { printf "benchmark %s: this build / base, medians: %.2fx\n", core, a / b }'
    fi
}

bench "host core" "$runs" no "$@"
bench "emulated core (the chip image)" "$emu_runs" yes "$@"
