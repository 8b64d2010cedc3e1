#!/bin/sh
# The campaign on the chip image: a few simulated minutes on the shipped image run clean, with
# rules checked and rows reached; on an image whose truck valve opens the trailer valve too, a
# violation is found and written as a scenario file that fluidiser-sim --image reproduces, and
# that runs clean on the shipped image. The timeline is written as drawn: shrinking on the
# emulated core takes minutes, and it is the same code as on the host core (shrink_check.sh).
# The seeds are chosen: 12 draws short timelines, 2 opens a valve in its first three.
set -u
campaign=$1 sim=$2 image=$3 faulty_image=$4
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

"$campaign" --image "$image" --batch 1 --minutes 3 --seed 12 --out "$dir" >"$dir/clean.log" 2>&1
status=$?
cat "$dir/clean.log"
[ $status -eq 0 ] || { echo "the shipped image failed the campaign (exit $status)"; exit 1; }
grep -Eq '^worker: minutes [0-9.]+ runs [1-9][0-9]* rule_checks [1-9][0-9]* rows [1-9][0-9]* violations 0 ' \
    "$dir/clean.log" || { echo "no timelines, rule checks or rows"; exit 1; }

"$campaign" --image "$faulty_image" --no-shrink --batch 3 --minutes 0.1 --seed 2 --out "$dir" >"$dir/log" 2>&1
status=$?
cat "$dir/log"
[ $status -eq 1 ] || { echo "the campaign did not report the violation (exit $status)"; exit 1; }
file=$(ls "$dir"/violation-*.scenario | head -1)
[ -n "$file" ] || { echo "no scenario file"; exit 1; }
grep -q "^# reproduce: fluidiser-sim --rules --image $faulty_image " "$file" ||
    { echo "the file does not say how to reproduce it"; exit 1; }
grep -q "^# debug: fluidiser-sim --rules --stop-on-violation --gdb 0 --image $faulty_image $file\$" "$file" ||
    { echo "the file does not say how to open it under GDB"; exit 1; }

out=$("$sim" --quiet --rules --image "$faulty_image" "$file")
status=$?
echo "$out"
[ $status -eq 1 ] && echo "$out" | grep -q 'rule one-valve-open broken' ||
    { echo "the scenario does not reproduce the violation"; exit 1; }
"$sim" --quiet --rules --image "$image" "$file" >/dev/null ||
    { echo "the shipped image fails it too"; exit 1; }
