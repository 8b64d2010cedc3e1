#!/bin/sh
# With both valves opening together, the campaign finds it, shrinks the timeline and writes a
# scenario file; fluidiser-sim --rules on the same faulty firmware breaks the same rule on it,
# and on the firmware as it ships the file runs clean.
set -u
campaign=$1 faulty_sim=$2 sim=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

FIRMWARE_FAULT=both_valves "$campaign" --minutes 5 --seed 3 --out "$dir" >"$dir/log" 2>&1
status=$?
cat "$dir/log"
[ $status -eq 1 ] || { echo "the campaign did not report the violation (exit $status)"; exit 1; }
file=$(ls "$dir"/violation-*.scenario | head -1)
[ -n "$file" ] || { echo "no scenario file"; exit 1; }
echo "--- $file"; cat "$file"

out=$(FIRMWARE_FAULT=both_valves "$faulty_sim" --quiet --rules "$file")
status=$?
echo "$out"
[ $status -eq 1 ] && echo "$out" | grep -q 'rule one-valve-open broken' ||
    { echo "the scenario does not reproduce the violation"; exit 1; }
"$sim" --quiet --rules "$file" >/dev/null || { echo "the shipped firmware fails it too"; exit 1; }
# Shrunk: a few tens of lines at most (a timeline is drawn with up to 40 episodes of many lines).
lines=$(grep -c '^@' "$file")
[ "$lines" -le 40 ] || { echo "not shrunk: $lines lines"; exit 1; }
