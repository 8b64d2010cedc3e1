#!/usr/bin/env bash
# The reliability campaign: scripts/campaign.sh MINUTES [FOLDER]
# Runs MINUTES simulated minutes of random timelines on the firmware with the safety rules,
# spread over every core (JOBS to choose), and reports the simulated minutes, the runs, the
# rule checks, the transition rows reached and each violation with the scenario file that
# reproduces it (fluidiser-sim --rules FILE). SEED picks the timelines (default 1). CORE=image
# runs them on the chip image on the emulated core instead of the host core (reproduce with
# fluidiser-sim --image ELF --rules FILE). SHRINK=0 writes each violation's timeline as drawn
# (shrinking reruns it many times, minutes on the image). Exit 1 on a violation.
# EQUIVALENCE=1 runs each timeline, with lines also in the middle of conversion runs, with every
# shortcut of the simulators off and with each on, and reports each timeline a shortcut changes
# (timeline, record or VCD) with the scenario file that shows it (campaign --check FILE); its
# minutes count each timeline once. With it LONGEST=S cuts every timeline at S simulated seconds
# (default: as drawn on the host core, 30 on the image, whose runs without the fast-forward
# take about a third of real time). Exit 1 on a difference.
# Each worker is scripts/campaign-task.sh, the report scripts/campaign-merge.sh: the same steps
# scripts/campaign-slurm.sh runs as a Slurm job array.
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=${1:?usage: scripts/campaign.sh MINUTES [FOLDER]}
out=${2:-build/campaign}
jobs=${JOBS:-$(nproc)}

. scripts/campaign-common.sh
campaign_settings campaign.sh
campaign_build "$core"
mkdir -p "$out"
campaign_clear_folder "$out"
campaign_write_conf "$out" "$minutes" "$jobs" "$seed" "$core" "$equivalence" "$longest" "$shrink"

start=$(date +%s.%N)
pids=()
for ((w = 0; w < jobs; w++)); do
    scripts/campaign-task.sh "$out" "$w" &
    pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
    wait "$pid" || status=1
done
wall=$(python3 -c "print(round($(date +%s.%N) - $start, 1))")

# A worker that stopped before its totals is named by the merge (exit 2).
merged=0
WALL=$wall scripts/campaign-merge.sh "$out" || merged=$?
((merged)) && exit $merged
exit $status
