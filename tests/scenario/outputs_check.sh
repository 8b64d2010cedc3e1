#!/bin/sh
# fluidiser-sim as a program: no output is lost or left half-written, and what cannot run is
# refused before anything runs. Each case: the exit status and the one line it prints.
set -u
sim=$1
image=${2:-}  # the chip image, for the cases that run it
dir=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
failures=0

# check NAME EXPECTED_STATUS EXPECTED_STDERR_PART -- COMMAND...
check() {
    name=$1 want_status=$2 want_err=$3
    shift 4
    "$@" >"$dir/out" 2>"$dir/err"
    status=$?
    if [ "$status" -ne "$want_status" ] || { [ -n "$want_err" ] && ! grep -qF -- "$want_err" "$dir/err"; }; then
        echo "FAIL $name: status $status (want $want_status), stderr:"; cat "$dir/err"
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

printf '@0.3s probe eeprom_new.hyd_delay 750\nprobe write_eeprom 1\n@1s expect probe eeprom.hyd_delay == 750\n' >"$dir/short.scenario"
short=$dir/short.scenario

# A write error is an error, with the file's name and the reason.
for option in --vcd --record --junit; do
    check "write error on $option" 2 "/dev/full: cannot write: No space left on device" -- \
        "$sim" --quiet "$option" /dev/full "$short"
done
grep -q '^summary: ' "$dir/out" || { echo "FAIL the summary is printed after a lost output"; failures=$((failures + 1)); }

# Lost mid-run: said once, when it happens, not again when the file is closed.
printf '@60s end\n' >"$dir/minute.scenario"
check "write error mid-run" 2 "/dev/full: cannot write: No space left on device; the run stops" -- \
    "$sim" --quiet --vcd /dev/full "$dir/minute.scenario"
[ "$(grep -c /dev/full "$dir/err")" -eq 1 ] || { echo "FAIL the write error is reported more than once"; failures=$((failures + 1)); }

# Two options on one file, or an output on the scenario or the EEPROM file: refused, nothing runs.
check "same file twice" 2 "--record $dir/x is the same file as --vcd" -- \
    "$sim" --vcd "$dir/x" --record "$dir/x" "$short"
[ ! -e "$dir/x" ] && [ ! -s "$dir/out" ] || { echo "FAIL something ran"; failures=$((failures + 1)); }
cp "$short" "$dir/keep.scenario"
check "output on the scenario" 2 "--vcd $dir/keep.scenario is the same file as the scenario" -- \
    "$sim" --vcd "$dir/keep.scenario" "$dir/keep.scenario"
cmp -s "$short" "$dir/keep.scenario" || { echo "FAIL the scenario was touched"; failures=$((failures + 1)); }
ln "$dir/keep.scenario" "$dir/link.scenario"
check "output on a hard link of the scenario" 2 "is the same file as the scenario" -- \
    "$sim" --record "$dir/link.scenario" "$dir/keep.scenario"
check "EEPROM file as another output" 2 "--junit $dir/./e.bin is the same file as --eeprom" -- \
    "$sim" --eeprom "$dir/e.bin" --junit "$dir/./e.bin" "$short"

# An option given empty (an unset shell variable) or meaningless alone: refused, nothing runs.
check "empty --vcd" 2 "--vcd: an empty file name" -- "$sim" --vcd "" "$short"
check "empty scenario name" 2 "SCENARIO: an empty file name" -- "$sim" ""
[ ! -s "$dir/out" ] || { echo "FAIL the demonstration ran"; failures=$((failures + 1)); }
check "--vcd-signals choosing nothing" 2 "--vcd-signals: an empty name in ',,,'" -- \
    "$sim" --vcd "$dir/none.vcd" --vcd-signals ",,," "$short"
[ ! -e "$dir/none.vcd" ] || { echo "FAIL a VCD without signals was written"; failures=$((failures + 1)); }
check "--vcd-signals without --vcd" 2 "--vcd-signals needs --vcd: it chooses the VCD's signals" -- \
    "$sim" --vcd-signals OUT_FAN "$short"

# Outputs where none can go.
check "an output in /proc" 2 "/proc/self/mem: cannot write: a kernel file in /proc, not a file for an output (--record)" -- \
    "$sim" --record /proc/self/mem "$short"

# EEPROM paths that cannot work are found before the run.
check "EEPROM in a missing directory" 2 "$dir/none/e.bin: cannot write: No such file or directory" -- \
    "$sim" --eeprom "$dir/none/e.bin" "$short"
[ ! -s "$dir/out" ] || { echo "FAIL the run ran"; failures=$((failures + 1)); }
check "EEPROM on a directory" 2 "$dir: is a directory, not an EEPROM file" -- "$sim" --eeprom "$dir" "$short"
check "EEPROM on a device" 2 "/dev/zero: is not a regular file" -- "$sim" --eeprom /dev/zero "$short"
head -c 4096 /dev/zero >"$dir/long.bin"
check "EEPROM file too long" 2 "exactly 2048 bytes, this one more" -- "$sim" --eeprom "$dir/long.bin" "$short"

# Scenarios that are not text, or too long to run.
check "scenario is a directory" 2 "$dir: is a directory" -- "$sim" "$dir"
check "scenario is a device" 2 "/dev/zero: is not a regular file" -- "$sim" /dev/zero
printf '# nothing yet\n' >"$dir/empty.scenario"
check "empty scenario" 2 "empty.scenario:1: the scenario has no command" -- "$sim" "$dir/empty.scenario"
printf '@1441min end\n' >"$dir/day.scenario"
check "longer than the default limit" 2 "more than the --max-time limit of 86400.000s" -- "$sim" "$dir/day.scenario"
check "longer than --max-time" 2 "up to 1.000s of simulated time, more than the --max-time limit of 0.500s" -- \
    "$sim" --max-time 500ms "$short"

# A debug session's pace, from 0.001 to 1000 simulated seconds per wall second; past either end
# it would stand still or mean nothing. The range is said, and nothing runs.
for speed in 0 -1 inf 1e15 1001 0.0009; do
    check "--speed $speed" 2 "--speed: $speed is out of range (simulated seconds per wall second, from 0.001 to 1000)" -- \
        "$sim" --speed "$speed" --jtag 0 --image "$dir/none.elf" "$short"
done
for speed in nan 2x ''; do
    check "--speed '$speed'" 2 "--speed: '$speed' is not a number (simulated seconds per wall second" -- \
        "$sim" --speed "$speed" --jtag 0 --image "$dir/none.elf" "$short"
done
check "--speed without a debugger" 2 "--speed needs --jtag or --gdb" -- "$sim" --speed 2 "$short"
if [ -n "$image" ]; then
    check "--speed at the top of its range" 0 "" -- "$sim" --quiet --speed 1000 --jtag 0 --image "$image" "$short"
fi

# An image that cannot be one is refused naming what is wrong with it.
check "--image a directory" 2 "$dir: is a directory, not an ELF file" -- "$sim" --image "$dir" "$short"
if [ -n "$image" ] && command -v arm-none-eabi-strip >/dev/null; then
    arm-none-eabi-strip -o "$dir/stripped.elf" "$image"
    check "--image stripped" 2 "$dir/stripped.elf: no symbol table (a stripped image?)" -- \
        "$sim" --image "$dir/stripped.elf" "$short"
fi

# Outputs land whole, with no temporary file left beside them; an old file is replaced.
echo old >"$dir/run.vcd"
check "outputs written" 0 "" -- "$sim" --quiet --vcd "$dir/run.vcd" --record "$dir/run.csv" \
    --junit "$dir/run.xml" --eeprom "$dir/e.bin" "$short"
leftover=$(find "$dir" -name '.*.??????' | wc -l)
[ "$leftover" -eq 0 ] || { echo "FAIL temporary files left: $(find "$dir" -name '.*')"; failures=$((failures + 1)); }
tail -1 "$dir/run.vcd" | grep -q '^#1000' || { echo "FAIL VCD not whole"; failures=$((failures + 1)); }
grep -q '</testsuites>' "$dir/run.xml" || { echo "FAIL JUnit report not whole"; failures=$((failures + 1)); }
[ "$(wc -c <"$dir/e.bin")" -eq 2048 ] || { echo "FAIL EEPROM file size"; failures=$((failures + 1)); }

# Through links, outputs land on the links' targets (their temporary files beside the targets)
# and the links stay links; the EEPROM setting reaches the target and is read back from it.
mkdir "$dir/store"
ln -s "$dir/store/real.csv" "$dir/link.csv"
ln -s store/e.bin "$dir/e-link.bin"
check "outputs through links" 0 "" -- "$sim" --quiet --record "$dir/link.csv" --eeprom "$dir/e-link.bin" "$short"
# 750 little-endian: ee 02 00 00
if [ ! -L "$dir/link.csv" ] || [ ! -L "$dir/e-link.bin" ] || ! head -1 "$dir/store/real.csv" | grep -q '^time,' ||
    [ "$(od -An -tx1 -N4 "$dir/store/e.bin" | tr -d ' ')" != ee020000 ] || [ -n "$(find "$dir" -name '.*.??????')" ]; then
    echo "FAIL through links:"; ls -laR "$dir"; failures=$((failures + 1))
fi
printf '@1s expect probe eeprom.hyd_delay == 750\n' >"$dir/stored.scenario"
check "EEPROM read back through the link" 0 "" -- "$sim" --quiet --eeprom "$dir/e-link.bin" "$dir/stored.scenario"

# A descriptor named through /proc is written as a stream, shared with the rest of standard
# output: the record and then the summary in the one file. A private link to /proc/self/fd/1
# stands for /dev/stdout, so that a fault here cannot replace the system's.
ln -s /proc/self/fd/1 "$dir/stdout"
check "record into standard output, a file" 0 "" -- "$sim" --quiet --record "$dir/stdout" "$short"
if [ ! -L "$dir/stdout" ] || [ "$(head -1 "$dir/out" | cut -c1-5)" != time, ] || ! tail -1 "$dir/out" | grep -q '^summary: '; then
    echo "FAIL record into standard output:"; cat "$dir/out"; failures=$((failures + 1))
fi
# Refreshes at 0.15, 0.45 and 0.75 s of the 1 s run.
rows=$("$sim" --quiet --record /dev/stdout "$short" 2>"$dir/err" | grep -c '^[0-9.]*,')
[ "$rows" -eq 3 ] || { echo "FAIL /dev/stdout into a pipe: $rows rows, not 3"; failures=$((failures + 1)); }

# SIGINT, SIGTERM and every other signal that would end the program unasked (SIGHUP: a closed
# terminal; SIGPIPE: a reader gone) end the run as `end` would: EEPROM saved, VCD and record
# whole, summary, no temporary file left.
printf '@0.3s probe eeprom_new.hyd_delay 1234\nprobe write_eeprom 1\n@1000min end\n' >"$dir/long.scenario"
for signal in INT TERM HUP PIPE USR1 USR2; do
    rm -f "$dir/e.bin" "$dir/run.vcd"
    "$sim" --quiet --eeprom "$dir/e.bin" --vcd "$dir/run.vcd" --record "$dir/run.csv" \
        "$dir/long.scenario" >"$dir/out" 2>"$dir/err" &
    pid=$!
    sleep 1
    kill -"$signal" "$pid"
    wait "$pid"
    status=$?
    pid=
    # 1234 little-endian: d2 04 00 00
    stored=$(od -An -tx1 -N4 "$dir/e.bin" 2>/dev/null | tr -d ' ')
    if [ "$status" -ne 130 ] || [ "$stored" != d2040000 ] ||
        ! grep -q '^summary: .* simulated (interrupted), ' "$dir/out" ||
        ! tail -1 "$dir/run.vcd" | grep -q '^#[0-9]*$' ||
        [ "$(tail -c 1 "$dir/run.csv" | od -An -c | tr -d ' ')" != '\n' ] ||
        [ -n "$(find "$dir" -name '.*.??????')" ]; then
        echo "FAIL SIG$signal: status $status, EEPROM word 0 '$stored', output:"; cat "$dir/out" "$dir/err"
        failures=$((failures + 1))
    else
        echo "ok   SIG$signal ends the run with the EEPROM saved: $(cat "$dir/out")"
    fi
done

# A reader that goes (`| head`): the run ends there, the EEPROM saved.
rm -f "$dir/e.bin"
{ "$sim" --eeprom "$dir/e.bin" "$dir/long.scenario" 2>"$dir/err"; echo $? >"$dir/status"; } | head -1 >/dev/null
stored=$(od -An -tx1 -N4 "$dir/e.bin" 2>/dev/null | tr -d ' ')
if [ "$(cat "$dir/status")" -ne 130 ] || [ "$stored" != d2040000 ]; then
    echo "FAIL a reader gone: status $(cat "$dir/status"), EEPROM word 0 '$stored'"; cat "$dir/err"
    failures=$((failures + 1))
else
    echo "ok   a reader gone ends the run with the EEPROM saved"
fi

[ "$failures" -eq 0 ]
