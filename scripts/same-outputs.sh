#!/usr/bin/env bash
# Shows that a change kept the simulator's results: every scenario file of the base commit
# (examples, tests, bench, and the built-in demonstration) is run by the base's fluidiser-sim and
# by this tree's, on both cores (the host build, and the chip image on the emulated Cortex-M4F),
# and the timeline, messages, exit status, record CSV and VCD are compared byte for byte.
#
#   scripts/same-outputs.sh BASE        e.g. scripts/same-outputs.sh 02bda17
#
# Both are built with the release preset, or with PRESET's (PRESET=host: the Debug build, the
# one the tests run).
#
# Then the scenario files of this tree that the base also has are run by this tree's build and
# compared with the base files' results, so that a scenario rewritten (to `include` what it
# shares) is seen to run the same; only the file:line of a failure may differ there, and that is
# reported apart. The base is built once from `git archive` into
# ${TMPDIR:-/tmp}/fluidiser-same-outputs-UID/BASE and kept for the next call.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -ne 1 ]]; then
    echo "usage: scripts/same-outputs.sh BASE" >&2
    exit 2
fi
base=$(git rev-parse --verify --quiet "$1^{commit}") || {
    echo "same-outputs: $1 is not a commit of this repository" >&2
    exit 2
}
preset=${PRESET:-release}
work=${TMPDIR:-/tmp}/fluidiser-same-outputs-$(id -u)/$base
[[ $preset == release ]] || work+=-$preset
jobs=${BUILD_JOBS:-$(nproc)}

build() {  # source tree
    (cd "$1" && cmake --preset "$preset" >/dev/null &&
        cmake --build --preset "$preset" -j "$jobs" --target fluidiser-sim fluidiser_image >/dev/null)
}

if [[ ! -x $work/src/build/$preset/host/fluidiser-sim/fluidiser-sim ]]; then
    echo "same-outputs: building the base $(git rev-parse --short "$base") in $work/src"
    rm -rf "$work/src"
    mkdir -p "$work/src"
    git archive "$base" | tar -x -C "$work/src"
    # The configure looks for the dashboard test's npm packages, which git does not hold.
    if [[ -d tests/probe/browser/node_modules && -d $work/src/tests/probe/browser ]]; then
        ln -s "$PWD/tests/probe/browser/node_modules" "$work/src/tests/probe/browser/node_modules"
    fi
    build "$work/src"
fi
echo "same-outputs: building this tree"
build .

# The scenarios: every file of the base. Each run takes place in its output folder, with the
# scenario named by its absolute path, so that the names in messages read the same for both
# builds run on one tree.
mapfile -t scenarios < <(git ls-tree -r --name-only "$base" | grep '\.scenario$' | sort)

# run_one SIM TREE SCENARIO CORE OUT: one run, its outputs in OUT.
run_one() {
    local sim=$1 tree=$2 scenario=$3 core=$4 out=$5 image=()
    mkdir -p "$out"
    [[ $core == image ]] && image=(--image "$tree/build/$preset/chip-image/chip/fluidiser.elf")
    local args=(--vcd run.vcd --record run.csv --max-time 60min "${image[@]}")
    [[ $scenario == */rules/* ]] && args+=(--rules)
    if [[ $scenario == demonstration ]]; then scenario=; else scenario=$tree/$scenario; fi
    local status=0
    (cd "$out" && timeout 600 "$sim" "${args[@]}" ${scenario:+"$scenario"} \
        >timeline 2>messages) || status=$?
    # The wall time is the one figure of a run that may differ.
    sed -i -E 's/, [0-9.]+s wall, [0-9.]+ simulated s per wall s$/, (wall time)/' "$out/timeline"
    echo "$status" >"$out/status"
}

# run_all SIM TREE OUTDIR: every scenario on both cores, a few at a time.
run_all() {
    local sim=$1 tree=$2 dir=$3 scenario core
    rm -rf "$dir"
    for scenario in demonstration "${scenarios[@]}"; do
        [[ $scenario == demonstration || -f $tree/$scenario ]] || continue
        for core in host image; do
            run_one "$sim" "$tree" "$scenario" "$core" "$dir/$core/$scenario" &
            while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
        done
    done
    wait
}

base_sim=$work/src/build/$preset/host/fluidiser-sim/fluidiser-sim
this_sim=$PWD/build/$preset/host/fluidiser-sim/fluidiser-sim
if [[ ! -d $work/base-outputs ]]; then
    echo "same-outputs: running ${#scenarios[@]} scenarios and the demonstration on the base"
    run_all "$base_sim" "$work/src" "$work/base-outputs.tmp"
    mv "$work/base-outputs.tmp" "$work/base-outputs"
fi
echo "same-outputs: running them on this tree's build"
# Results of this tree apart from any other tree's, so that several trees may compare at once.
mine=$work/tree-$(echo "$PWD" | md5sum | cut -c1-8)
run_all "$this_sim" "$work/src" "$mine/this-build"
echo "same-outputs: running this tree's own copies of them"
run_all "$this_sim" "$PWD" "$mine/this-tree"

runs=$(find "$work/base-outputs" -name status | wc -l)
status=0
if diff -r "$work/base-outputs" "$mine/this-build" >"$mine/build.diff"; then
    echo "same-outputs: the base's $runs runs give byte-identical outputs on this build"
else
    echo "same-outputs: this build differs from the base (diff in $mine/build.diff):"
    grep -E '^(diff|Only)' "$mine/build.diff" | head -20
    status=1
fi
# This tree's own scenario files: outputs equal but for the tree's path and the line numbers of
# a failure.
lines_only=0
differ=()
while read -r file; do
    other=$mine/this-tree/${file#"$work/base-outputs/"}
    if [[ ! -f $other ]]; then
        continue  # the scenario is gone from this tree
    fi
    if ! cmp -s "$file" "$other"; then
        if diff <(sed -E "s|$work/src/||g; s/\.scenario:[0-9]+/.scenario:N/g" "$file") \
            <(sed -E "s|$PWD/||g; s/\.scenario:[0-9]+/.scenario:N/g" "$other") >/dev/null; then
            lines_only=$((lines_only + 1))
        else
            differ+=("${file#"$work/base-outputs/"}")
        fi
    fi
done < <(find "$work/base-outputs" -type f | sort)
if ((${#differ[@]} == 0)); then
    echo "same-outputs: this tree's own scenario files give the same outputs" \
        "($lines_only outputs differ only in the path or a failure's line number)"
else
    echo "same-outputs: this tree's own scenario files give other outputs:"
    printf '  %s\n' "${differ[@]}"
    status=1
fi
exit $status
