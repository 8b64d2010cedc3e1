#!/usr/bin/env bash
# How closely `fluidiser-probe run` follows a target: the emulated board (fluidiser-sim --image
# --jtag 0 --control 0, at real time) behind Debian's openocd, and a scenario in blower mode with
# an input change every 250 ms or so for half a minute, its inputs sent to the board's control
# connection.
# Prints the tool's own figures from its summary line: the sampling interval (mean and max) and
# the inputs that reached the board after their time (how many, and by how much at most), each
# the median of RUNS runs (default 3). PRESET (default
# host, the recipe's Debug build; or release) chooses the build.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=bench/board-bench.sh
source bench/board-bench.sh fluidiser-probe

# Blower mode, then 40 rounds of three input changes: the pressure switch and the thermostat
# timed ahead (the tool sends them early; the board applies each at its cycle), and the air
# switch right after a wait for the thermostat's level in the record, timed from the sample that
# saw it, so that it reaches the board after its time: those are the late ones. Each change is
# judged by the record's filtered level, which shows it at the first refresh (every 300 ms) after
# the 34 ms debounce.
{
    cat <<EOF
include $PWD/tests/scenario/start/blower-selector.scenario
input thermostat_a3 high
input digital_pressure_a5 high
input air_switch_a1 high
@0.2s input pto_fault_b6 high
@0.5s input fcv_start_a2 high
@1.5s expect state FSC_BLOWER_MODE
EOF
    for i in $(seq 0 39); do
        if ((i % 2 == 0)); then level=low value=0; else level=high value=1; fi
        printf '+250ms input digital_pressure_a5 %s\n' "$level"
        printf '       expect probe input_A5 == %s within 450ms\n' "$value"
        printf '+250ms input thermostat_a3 %s\n' "$level"
        printf '       wait probe input_A3 == %s timeout 1s\n' "$value"
        printf '+0ms   input air_switch_a1 %s\n' "$level"
        printf '       expect probe input_A1 == %s within 450ms\n' "$value"
    done
    echo '+1s end'
} >"$work/changes.scenario"

echo '@1440min end' >"$work/idle.scenario"  # the board's own run: the tool sets every input

one_run() {  # prints the summary line of one run
    local jtag control port=0
    "$sim" --image "$elf" --jtag 0 --control 0 --quiet "$work/idle.scenario" >"$work/sim.out" 2>&1 &
    sim_pid=$!
    for _ in $(seq 200); do
        [[ $(grep -c 'listening on' "$work/sim.out") -ge 2 ]] && break
        sleep 0.05
    done
    jtag=$(grep -o 'jtag: listening on 127.0.0.1:[0-9]*' "$work/sim.out" | cut -d: -f3)
    control=$(grep -o 'control: listening on 127.0.0.1:[0-9]*' "$work/sim.out" | cut -d: -f3)
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    openocd -c "set FLUIDISER_SIM_PORT $jtag" -f host/debug/fluidiser-sim.cfg \
        -c "gdb_port disabled; telnet_port disabled; tcl_port $port" >"$work/openocd.log" 2>&1 &
    openocd_pid=$!
    for _ in $(seq 200); do
        grep -q 'Listening on port [0-9]* for tcl' "$work/openocd.log" && break
        sleep 0.05
    done
    "$probe" --elf "$elf" --host 127.0.0.1 --port "$port" --timeout 60000 \
        run "$work/changes.scenario" --board-control "$control" -q >"$work/probe.out" 2>&1 || true
    grep '^summary:' "$work/probe.out" || { cat "$work/probe.out" >&2; echo 'no summary' >&2; exit 1; }
    kill "$openocd_pid" 2>/dev/null || true
    wait "$openocd_pid" 2>/dev/null || true
    openocd_pid=
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
}

# From the summary: "N samples every X ms on average, at most Y ms" and "N inputs applied by the
# board, K late (at most Z ms)"; the board applies a timed line at its cycle, so only a line that
# reaches it after its time is late.
means=() maxes=() lates=() late_maxes=()
for r in $(seq "$runs"); do
    line=$(one_run)
    echo "run $r: $line"
    read -r mean max < <(sed -nE 's/.* samples every ([0-9.]+) ms on average, at most ([0-9.]+) ms.*/\1 \2/p' <<<"$line")
    read -r applied late < <(sed -nE 's/.* ([0-9]+) inputs applied by the board, ([0-9]+) late.*/\1 \2/p' <<<"$line")
    late_max=$(sed -nE 's/.* late \(at most ([0-9.]+) ms\).*/\1/p' <<<"$line")
    means+=("$mean") maxes+=("$max") lates+=("$late") late_maxes+=("${late_max:-0}")
done
echo "preset $preset, $applied input lines a run, median of $runs runs:"
printf '  sampling interval  mean %s ms, max %s ms\n' "$(printf '%s\n' "${means[@]}" | median)" \
    "$(printf '%s\n' "${maxes[@]}" | median)"
printf '  inputs late        %s of %s, by at most %s ms\n' "$(printf '%s\n' "${lates[@]}" | median)" "$applied" \
    "$(printf '%s\n' "${late_maxes[@]}" | median)"
