#!/usr/bin/env bash
# Reverse execution on the emulated board: fluidiser-sim --gdb with no pace limit (--speed 1000),
# the machine waiting in power-on for 60 s of simulated time (to the first refresh after the
# 200th blink), then gdb-multiarch's reverse-continue back to a breakpoint at main, which the
# start-up passed 60 s earlier: every snapshot of the history replayed in search of it. Prints
# the wall time of that reverse-continue (and of a reverse-stepi from the end), the history's snapshots and bytes, and the bytes per
# simulated minute, the median of RUNS runs (default 3). PRESET (default host, the recipe's
# Debug build; or release) chooses the build; INTERVAL (default 100ms) the snapshot interval.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=bench/board-bench.sh
source bench/board-bench.sh
interval=${INTERVAL:-100ms}

start=$PWD/tests/scenario/start
cat >"$work/waiting.scenario" <<EOF
include $start/every-switch-high.scenario
@0.1s input pto_fault_b6 high
@1440min end
EOF
cat >"$work/reverse.gdb" <<'EOF'
set pagination off
break update_app_state if led_blink_count >= 200
continue
delete
monitor history
python
import time
t = time.time()
for i in range(10):
    gdb.execute('reverse-stepi', to_string=True)
print('reverse-stepi %.4f s' % ((time.time() - t) / 10))
end
break main
python
t = time.time()
gdb.execute('reverse-continue', to_string=True)
print('reverse-continue %.3f s' % (time.time() - t))
end
printf "stopped in main: %d\n", $pc == (unsigned int)&main
EOF

one_run() {  # prints: seconds snapshots bytes history-seconds reverse-stepi-seconds
    local port
    "$sim" --image "$elf" --gdb 0 --speed 1000 --quiet --snapshot-interval "$interval" \
        "$work/waiting.scenario" >"$work/out" 2>&1 &
    sim_pid=$!
    for _ in $(seq 200); do
        grep -q 'listening on' "$work/out" && break
        sleep 0.05
    done
    port=$(grep -o '127.0.0.1:[0-9]*' "$work/out" | cut -d: -f2)
    gdb-multiarch -batch -nx -ex "target remote 127.0.0.1:$port" -x "$work/reverse.gdb" "$elf" >"$work/gdb" 2>&1
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
    grep -q 'stopped in main: 1' "$work/gdb" || { cat "$work/gdb" >&2; echo "reverse-continue did not reach main" >&2; exit 1; }
    awk '/^reverse-stepi/ { r = $2 }
         /^reverse-continue/ { s = $2 }
         /^history:/ { n = $2; b = $4; split($0, f, " to "); split(f[2], t, "s"); h = t[1] }
         END { printf "%s %s %s %s %s\n", s, n, b, h, r }' "$work/gdb"
}

echo "preset $preset, snapshot interval $interval, median of $runs runs:"
times=() steps=() per_minute=() line=
for _ in $(seq "$runs"); do
    line=$(one_run)
    read -r seconds snapshots bytes history step <<<"$line"
    times+=("$seconds")
    steps+=("$step")
    per_minute+=("$(awk -v b="$bytes" -v h="$history" 'BEGIN { printf "%.1f", b / h * 60 / 1e6 }')")
done
printf '  reverse-continue over %.1f s of history: %s s wall   (runs: %s)\n' "$history" \
    "$(printf '%s\n' "${times[@]}" | median)" "${times[*]}"
printf '  reverse-stepi from its end: %s s wall each   (runs: %s)\n' \
    "$(printf '%s\n' "${steps[@]}" | median)" "${steps[*]}"
printf '  history: %s snapshots, %s bytes; %s MB per simulated minute\n' "$snapshots" "$bytes" \
    "$(printf '%s\n' "${per_minute[@]}" | median)"
