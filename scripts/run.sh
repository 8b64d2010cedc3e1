#!/usr/bin/env bash
# Sets up a fresh machine, builds the optimised host build and runs the demonstration scenario
# on the simulated board. Extra arguments go to fluidiser-sim (a scenario file, --vcd FILE, ...).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target fluidiser-sim
exec build/release/host/fluidiser-sim/fluidiser-sim "$@"
