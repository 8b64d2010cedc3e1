# shellcheck shell=bash disable=SC2034  # the variables are the sourcing benchmark's
# Sourced by the benchmarks of the emulated board (debug-pace.sh, probe-run.sh), from the
# repository's root, with the further programs to build as arguments: builds PRESET (default
# host), names the programs, and makes a scratch folder; the board and openocd a benchmark
# starts (sim_pid, openocd_pid) are stopped however it ends.
preset=${PRESET:-host}
runs=${RUNS:-3}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target fluidiser-sim fluidiser_image "$@" >/dev/null
sim=build/$preset/host/fluidiser-sim/fluidiser-sim
probe=build/$preset/host/probe/fluidiser-probe
elf=build/$preset/chip-image/chip/fluidiser.elf

work=$(mktemp -d)
sim_pid=
openocd_pid=
cleanup() {
    [[ -n $openocd_pid ]] && kill "$openocd_pid" 2>/dev/null
    [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
