#!/usr/bin/env bash
# One campaign worker: scripts/campaign-task.sh FOLDER INDEX
# Runs worker INDEX of the campaign whose campaign.conf is in FOLDER: seed SEED*1000+INDEX, its
# share of the minutes, its log as FOLDER/worker-INDEX.log and its violation files in FOLDER.
# Nothing is built. Both scripts/campaign.sh and each task of scripts/campaign-slurm.sh's array
# (INDEX from SLURM_ARRAY_TASK_ID) run this. Exit 0 clean, 1 on a violation (the log finished),
# 3 when the worker stopped before its totals.
set -euo pipefail
# The whole script is one command, parsed before it runs: bash reads a script as it goes, and the
# copy in the shared folder may be edited or checked out anew while a task runs.
{
    cd "$(dirname "$0")/.."
    . scripts/campaign-common.sh

    usage='usage: scripts/campaign-task.sh FOLDER INDEX'
    out=${1:?$usage}
    index=${2:?$usage}
    campaign_read_conf "$out" campaign-task.sh
    if ! [[ $index =~ ^[0-9]+$ ]] || ((index >= conf_tasks)); then
        echo "campaign-task.sh: INDEX is 0 to $((conf_tasks - 1)), not $index" >&2
        exit 2
    fi

    core_args=()
    [[ $conf_core == image ]] && core_args=(--image "$campaign_image")
    [[ $conf_equivalence == 1 ]] && core_args+=(--equivalence --longest "$conf_longest")
    [[ $conf_shrink == 0 ]] && core_args+=(--no-shrink)

    log=$out/worker-$index.log
    # A task run again replaces its own earlier files, and only those: the others may still run.
    if [[ -f $log ]]; then
        sed -n 's/^\(violation\|difference\): .* -> \(.*\)$/\2/p' "$log" | while read -r file; do
            rm -f -- "$file"
        done
    fi
    per_worker=$(python3 -c "print($conf_minutes / $conf_tasks)")
    start=$(date +%s.%N)
    status=0
    "$campaign_bin" --minutes "$per_worker" --seed $((conf_seed * 1000 + index)) --out "$out" \
        "${core_args[@]}" >"$log" 2>/dev/null || status=$?
    echo "$start $(date +%s.%N)" >"$out/worker-$index.span"
    campaign_log_finished "$log" "$conf_equivalence" || exit 3
    ((status == 0)) || exit 1
    exit
}
