#!/bin/sh
# The demonstration's VCD as the two viewers read it: PulseView's import (libsigrok, through
# sigrok-cli) must see every signal for the whole run, GTKWave's loader (vcd2fst) every change.
set -eu
sim=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

"$sim" --quiet --vcd "$dir/run.vcd" >/dev/null

# 41 s of demonstration at 10 us a sample; 12 outputs, 2 LEDs, 5 mux lines, 9 inputs, 4 state bits.
show=$(sigrok-cli -I vcd:downsample=10000 -i "$dir/run.vcd" --show)
echo "$show" | grep -q '^Channels: 32$' || { echo "PulseView sees: $show"; exit 1; }
echo "$show" | grep -q '^Logic sample count: 4100000$' || { echo "PulseView sees: $show"; exit 1; }

vcd2fst "$dir/run.vcd" "$dir/run.fst" >/dev/null
fst2vcd "$dir/run.fst" >"$dir/back.vcd"
written=$(grep -c '^#' "$dir/run.vcd")
read_back=$(grep -c '^#' "$dir/back.vcd")
[ "$written" -eq "$read_back" ] || { echo "GTKWave reads $read_back of $written time steps"; exit 1; }
echo "PulseView: 32 signals over 41 s; GTKWave: all $written time steps"
