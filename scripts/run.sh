#!/usr/bin/env bash
# Sets up a fresh machine, builds the optimised host build and runs the demonstration scenario
# on the simulated board. Extra arguments go to fluidiser-sim (a scenario file, --vcd FILE, ...);
# paths in them are taken relative to the directory the script was called from.
set -euo pipefail
caller=$PWD
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target fluidiser-sim
cd "$caller"
exec "$repo/build/release/host/fluidiser-sim/fluidiser-sim" "$@"
