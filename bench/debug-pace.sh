#!/usr/bin/env bash
# How fast the emulated board runs with a debugger attached: fluidiser-sim --jtag with no pace
# limit (--speed 1000), Debian's openocd connected and polling as it does for GDB, 20 s of
# simulated time with the machine waiting in power-on and running in blower mode, with the
# fast-forward on and off. Prints simulated seconds per wall second, the median of RUNS runs
# (default 3). PRESET (default host, the recipe's Debug build; or release) chooses the build.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=bench/board-bench.sh
source bench/board-bench.sh

# The starting levels the tests share (an include is relative to its file, which is in $work).
start=$PWD/tests/scenario/start
cat >"$work/waiting.scenario" <<EOF
include $start/every-switch-high.scenario
@0.1s input pto_fault_b6 high
@20s end
EOF
cat >"$work/blower.scenario" <<EOF
include $start/blower-selector.scenario
input thermostat_a3 low
@0.2s input pto_fault_b6 high
@0.5s input fcv_start_a2 high
@20s end
EOF

one_run() {  # scenario, extra arguments...: prints simulated seconds per wall second
    local scenario=$1 port line
    shift
    "$sim" --image "$elf" --jtag 0 --speed 1000 --quiet "$@" "$scenario" >"$work/out" 2>&1 &
    sim_pid=$!
    for _ in $(seq 200); do
        grep -q 'listening on' "$work/out" && break
        sleep 0.05
    done
    port=$(grep -o '127.0.0.1:[0-9]*' "$work/out" | cut -d: -f2)
    openocd -c "set FLUIDISER_SIM_PORT $port" -f host/debug/fluidiser-sim.cfg \
        -c "gdb_port disabled; telnet_port disabled; tcl_port disabled" >/dev/null 2>&1 &
    openocd_pid=$!
    wait "$sim_pid"
    sim_pid=
    kill "$openocd_pid" 2>/dev/null || true
    wait "$openocd_pid" 2>/dev/null || true
    openocd_pid=
    line=$(grep '^summary:' "$work/out")
    awk -v l="$line" 'BEGIN {
        match(l, /[0-9.]+s simulated/); s = substr(l, RSTART, RLENGTH - 11) + 0
        match(l, /[0-9.]+s wall/); w = substr(l, RSTART, RLENGTH - 6) + 0
        printf "%.2f\n", s / w }'
}

echo "preset $preset, openocd attached, median of $runs runs (simulated s per wall s):"
for scenario in waiting blower; do
    for fast_forward in on off; do
        extra=()
        [[ $fast_forward == off ]] && extra=(--no-fast-forward)
        figures=()
        for _ in $(seq "$runs"); do
            figures+=("$(one_run "$work/$scenario.scenario" "${extra[@]}")")
        done
        median=$(printf '%s\n' "${figures[@]}" | median)
        printf '  %-8s fast-forward %-3s %6s   (runs: %s)\n' "$scenario" "$fast_forward" "$median" "${figures[*]}"
    done
done
