#!/usr/bin/env bash
# Branch coverage of the firmware sources, two ways: gcov's over the host build of firmware/
# (the coverage preset, every test), and the object-code branch coverage of the chip image as
# shipped, from the emulated core (the scenario tests' runs on the image, the scenario files the
# image's tests run, and a short campaign on the image, each with its coverage, added up).
# Prints both reports and the two figures side by side. No threshold.
#   IMAGE_CAMPAIGN_MINUTES  simulated minutes of the image campaign (default 10; 0: none)
#   JOBS                    scenario runs at once (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

cmake --preset coverage >/dev/null
cmake --build --preset coverage
# Counts from an earlier run would add up with this one.
find build/coverage -name '*.gcda' -delete
ctest --preset coverage -j "$(nproc)"

# Branches the compiler adds for exceptions and unreachable code are not the firmware's own.
host_summary=$(gcovr --root . --object-directory build/coverage \
    --filter 'firmware/' \
    --branches --exclude-unreachable-branches --exclude-throw-branches \
    --print-summary)
echo "$host_summary"

# The image: its runs on the emulated core.
cmake --preset host >/dev/null
cmake --build --preset host
bin=build/host/host
image=build/host/chip-image/chip/fluidiser.elf
runs=$PWD/build/coverage/image-runs
rm -rf "$runs"
mkdir -p "$runs"
# The scenario tests on the image (their test programs write one file each), and the sweep of an
# interrupt before every instruction of a pass, whose interrupts fail exclusive stores.
FLUIDISER_TEST_IMAGE_COVERAGE=$runs ctest --preset host -R '^(on_image\.|EachKindOfPass/InterruptAtEveryInstruction\.)' \
    -j "${JOBS:-3}" | tail -1
scenarios=(examples/*.scenario tests/scenario/*.scenario tests/scenario/start/*.scenario tests/scenario/record/*.scenario
    tests/rules/found/*.scenario)
# A scenario that cannot run (exit 2) leaves no file; one whose expect fails (1) still ran.
for i in "${!scenarios[@]}"; do echo "$i ${scenarios[$i]}"; done |
    xargs -P "${JOBS:-3}" -L 1 sh -c '"$0" --image "$1" --rules --quiet --coverage "$2/$3.cov" "$4" >/dev/null 2>&1 || [ $? -eq 1 ]' \
        "$bin/fluidiser-sim/fluidiser-sim" "$image" "$runs" || true
minutes=${IMAGE_CAMPAIGN_MINUTES:-10}
if [ "$minutes" != 0 ]; then
    "$bin/campaign/campaign" --image "$image" --minutes "$minutes" --seed 1 --batch 5 --no-shrink \
        --out "$runs" --coverage "$runs/campaign.cov" | tail -1
fi
"$bin/image_coverage/image-coverage" merge build/coverage/image.cov "$runs"/*.cov
image_summary=$("$bin/image_coverage/image-coverage" report --image "$image" --filter /firmware/ \
    --lcov build/coverage/image.info build/coverage/image.cov)
echo "$image_summary"
echo "(genhtml --branch-coverage -o build/coverage/image-html build/coverage/image.info draws it)"

host_branches=$(echo "$host_summary" | sed -n 's/^branches: *\([0-9.]*\)% (\([0-9]*\) out of \([0-9]*\)).*/\1 % (\2 of \3 branches)/p')
image_branches=$(echo "$image_summary" | sed -n 's/^branches: \([0-9.]* %\), \([0-9]*\) of \([0-9]*\) directions.*/\1 (\2 of \3 directions)/p')
echo
echo "Branch coverage of firmware/:"
echo "  host build, gcov:                   $host_branches"
echo "  shipped image, object code (emu):   $image_branches"
