#!/usr/bin/env bash
# Where a host-core tick goes: bench/profile-split.sh [SCENARIO]
# Builds the release configuration with FLUIDISER_PROFILE_SPLIT (in build/profile-split), runs
# the scenario (default: the 15-minute E-stop override) under callgrind once whole and once for
# each part (the interrupt handlers with the register model they drive; the foreground's loop
# passes, with the events and conversions met in them; the pass that takes each tick alone;
# the fast-forward at the pass ends), all at once, and prints host instructions per 2 ms tick.
# Callgrind counts instructions, so the figures do not move with the machine's load; the hooks
# themselves add a few per cent to the whole.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v valgrind >/dev/null || {
    echo "profile-split.sh: needs valgrind (Debian package valgrind)" >&2
    exit 2
}
scenario=${1:-examples/estop-override.scenario}
dir=build/profile-split
build_log=$(mktemp)
if ! { cmake --preset release -B "$dir" -DFLUIDISER_PROFILE_SPLIT=ON &&
    cmake --build "$dir" -j "${BUILD_JOBS:-6}" --target fluidiser-sim; } >"$build_log" 2>&1; then
    cat "$build_log" >&2
    exit 1
fi
rm -f "$build_log"
sim=$dir/host/fluidiser-sim/fluidiser-sim
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

parts=(whole handlers passes tick-pass fast-forward)
for part in "${parts[@]}"; do
    if [[ $part == whole ]]; then
        valgrind --tool=callgrind --callgrind-out-file="$out/$part.cg" \
            "$sim" --quiet "$scenario" >"$out/$part.txt" 2>"$out/$part.log" &
    else
        FLUIDISER_PROFILE_PART=$part valgrind --tool=callgrind --collect-atstart=no \
            --callgrind-out-file="$out/$part.cg" \
            "$sim" --quiet "$scenario" >"$out/$part.txt" 2>"$out/$part.log" &
    fi
done
wait

python3 - "$out" "${parts[@]}" <<'PY'
import re, sys
out, parts = sys.argv[1], sys.argv[2:]
summary = open(f"{out}/whole.txt").read()
seconds = float(re.search(r"summary: ([\d.]+)s simulated", summary).group(1))
ticks = seconds / 0.002
counts = {}
for part in parts:
    m = re.search(r"Collected : (\d+)", open(f"{out}/{part}.log").read())
    if m is None:
        sys.exit(f"profile-split.sh: callgrind gave no count for {part}")
    counts[part] = int(m.group(1))
whole = counts["whole"]
print(f"{ticks:.0f} ticks; host instructions per 2 ms tick:")
for part in parts:
    label = "  of which the tick pass" if part == "tick-pass" else part
    print(f"  {label:25} {counts[part] / ticks:8.0f}  {100 * counts[part] / whole:5.1f} %")
rest = whole - counts["handlers"] - counts["passes"] - counts["fast-forward"]
print(f"  {'rest':25} {rest / ticks:8.0f}  {100 * rest / whole:5.1f} %  (listeners at pass ends, the runner, start-up)")
PY
