#!/usr/bin/env bash
# Builds the image for the TM4C123GH6PM (preset tm4c123) and checks it: the tests of the image
# tools, then the image itself read back with the toolchain's tools (vector table, debug
# information, outputs, size and stack reports), the host build's source lists, the link guards
# and the run-time start-up on an emulated Cortex-M4F.
set -euo pipefail
cd "$(dirname "$0")/.."
export PYTHONDONTWRITEBYTECODE=1  # no __pycache__ in the source tree

echo "== tm4c123: configure and build"
cmake --preset tm4c123 >/dev/null
cmake --build --preset tm4c123

# The host build's compile_commands.json lists the sources its fw_* libraries compile; configuring
# (as scripts/test.sh does) keeps it current.
cmake --preset host >/dev/null

echo "== image tools: unit tests"
python3 -m unittest discover -s tests/image -p 'test_*.py'

echo "== image checks"
cat build/tm4c123/chip/fluidiser.size.txt build/tm4c123/chip/fluidiser.stack.txt
python3 tests/image/check_image.py --repo . --chip-build build/tm4c123 --host-build build/host
