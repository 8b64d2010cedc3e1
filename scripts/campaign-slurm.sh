#!/usr/bin/env bash
# The reliability campaign as a Slurm job array.
#   scripts/campaign-slurm.sh MINUTES [FOLDER]       build, submit the tasks and the merge
#   scripts/campaign-slurm.sh --resubmit FOLDER      submit again the tasks without a finished log
#                                                    that are not queued or running
#   scripts/campaign-slurm.sh --merge-only FOLDER [--partial]   the report, here and now
#   scripts/campaign-slurm.sh status FOLDER          tasks done, minutes and violations so far
# The nodes must share this repository (its release build) and FOLDER (default build/campaign)
# at the same path: every task is scripts/campaign-task.sh FOLDER $SLURM_ARRAY_TASK_ID, and the
# merge, a second job that starts once every task has ended well (afterok), writes
# FOLDER/report.txt. A task that finds a violation still ends well: its log has its totals.
# SEED, CORE, EQUIVALENCE, LONGEST and SHRINK as for scripts/campaign.sh; TASKS (default as JOBS
# would be, this machine's cores), PARTITION, AT_ONCE (tasks run at once, the array's %N) and
# TIME_LIMIT (each task's, as sbatch --time) for the cluster. SBATCH_WAIT_S bounds the wait for the
# controller's answer (default 30). Exit 2, with nothing written, when sbatch is not on PATH or
# does not answer.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/campaign-common.sh

usage='usage: scripts/campaign-slurm.sh MINUTES [FOLDER] | --resubmit FOLDER | --merge-only FOLDER [--partial] | status FOLDER'
[[ $# -ge 1 ]] || { echo "$usage" >&2; exit 2; }

status_of() {
    local out=$1 done=0 w
    campaign_read_conf "$out" campaign-slurm.sh
    local finished=()
    for ((w = 0; w < conf_tasks; w++)); do
        campaign_log_finished "$out/worker-$w.log" "$conf_equivalence" &&
            finished+=("$out/worker-$w.log") && done=$((done + 1))
    done
    local minutes=0
    ((done)) && minutes=$(awk '$1 == "worker:" { m += $3 } END { printf "%.0f", m }' "${finished[@]}")
    # Violations are counted in every log, running ones too: each is written as it is found.
    local violations
    violations=$(cat "$out"/worker-*.log 2>/dev/null | grep -c '^violation:\|^difference:' || true)
    echo "$done of $conf_tasks tasks done, $minutes simulated minutes ($conf_minutes asked), $violations violations"
}

case $1 in
status)
    [[ $# -eq 2 ]] || { echo "$usage" >&2; exit 2; }
    status_of "$2"
    exit 0
    ;;
--merge-only)
    [[ $# -ge 2 ]] || { echo "$usage" >&2; exit 2; }
    exec scripts/campaign-merge.sh "${@:2}"
    ;;
esac

command -v sbatch >/dev/null 2>&1 ||
    { echo "campaign-slurm.sh: no sbatch on PATH: this needs a Slurm cluster (scripts/campaign.sh runs on this machine)" >&2; exit 2; }

sbatch_opts=()
[[ -n ${PARTITION:-} ]] && sbatch_opts+=(--partition "$PARTITION")
# --test-only asks the controller whether it would take a job, and submits none.
wait_s=${SBATCH_WAIT_S:-30}
if ! answer=$(timeout "$wait_s" sbatch --test-only "${sbatch_opts[@]}" --wrap true 2>&1); then
    echo "campaign-slurm.sh: sbatch did not answer within $wait_s s or refused a test job:" >&2
    printf '%s\n' "$answer" | head -5 | cat -v >&2
    exit 2
fi

# submit FOLDER INDICES [ARRAY_ID...]: the tasks, and the merge after them and after every task
# of the arrays named (still running ones of an earlier submission), however those end.
submit() {
    local out=$1 indices=$2 array_id merge_id after id
    shift 2
    local task_opts=("${sbatch_opts[@]}" --job-name campaign --cpus-per-task 1
        --output "$out/slurm-%A_%a.out" --chdir "$PWD")
    [[ -n ${TIME_LIMIT:-} ]] && task_opts+=(--time "$TIME_LIMIT")
    [[ -n ${AT_ONCE:-} ]] && indices+="%$AT_ONCE"
    # Exit 1 is a violation with the log finished: the merge must still run to report it.
    array_id=$(sbatch --parsable "${task_opts[@]}" --array "$indices" \
        --wrap "scripts/campaign-task.sh $(printf %q "$out") \$SLURM_ARRAY_TASK_ID || [ \$? -eq 1 ]")
    array_id=${array_id%%;*}
    echo "$array_id $indices" >>"$out/tasks.jobs"
    after=afterok:$array_id
    for id; do after+=",afterany:$id"; done
    merge_id=$(sbatch --parsable "${sbatch_opts[@]}" --job-name campaign-merge \
        --dependency "$after" --output "$out/merge.out" --chdir "$PWD" \
        --wrap "scripts/campaign-merge.sh $(printf %q "$out") >$(printf %q "$out/report.txt") 2>&1")
    merge_id=${merge_id%%;*}
    echo "$merge_id" >"$out/merge.job"
    echo "campaign-slurm.sh: tasks $indices as job $array_id, the merge as job $merge_id (report in $out/report.txt)"
}

# queued_tasks FOLDER: the tasks of this campaign's arrays (FOLDER/tasks.jobs) still pending or
# running, "ARRAY_ID INDEX" a line, in one question to the controller: submitting one of them
# again would run it twice.
queued_tasks() {
    local ids
    [[ -f $1/tasks.jobs ]] || return 0
    ids=$(awk '$1 ~ /^[0-9]+$/ { printf "%s%s", sep, $1; sep = "," }' "$1/tasks.jobs")
    [[ -n $ids ]] || return 0
    timeout "$wait_s" squeue -h -r -j "$ids" -o '%F %K' \
        -t pending,running,configuring,completing,suspended,requeued 2>/dev/null || true
}

if [[ $1 == --resubmit ]]; then
    [[ $# -eq 2 ]] || { echo "$usage" >&2; exit 2; }
    out=$(realpath "$2")
    campaign_read_conf "$out" campaign-slurm.sh
    declare -A queued_in=()
    while read -r id index; do
        [[ $id =~ ^[0-9]+$ && $index =~ ^[0-9]+$ ]] && queued_in[$index]=$id
    done < <(queued_tasks "$out")
    missing=() active=() arrays=()
    for ((w = 0; w < conf_tasks; w++)); do
        campaign_log_finished "$out/worker-$w.log" "$conf_equivalence" && continue
        if [[ -n ${queued_in[$w]:-} ]]; then
            active+=("$w")
            [[ " ${arrays[*]} " == *" ${queued_in[$w]} "* ]] || arrays+=("${queued_in[$w]}")
        else
            missing+=("$w")
        fi
    done
    ((${#active[@]} == 0)) ||
        echo "campaign-slurm.sh: tasks still queued or running, not submitted again: ${active[*]}"
    ((${#missing[@]})) || { echo "campaign-slurm.sh: no task of $out to submit again"; exit 0; }
    campaign_build "$conf_core"
    # The earlier merge waits for tasks that failed: it would never start, so it goes.
    if [[ -f $out/merge.job ]] && read -r old <"$out/merge.job" && [[ $old =~ ^[0-9]+$ ]]; then
        timeout "$wait_s" scancel "$old" 2>/dev/null || true
    fi
    rm -f "$out/report.txt"
    submit "$out" "$(IFS=,; echo "${missing[*]}")" "${arrays[@]}"
    exit 0
fi

minutes=$1
[[ $minutes =~ ^[0-9]+([.][0-9]+)?$ ]] || { echo "$usage" >&2; exit 2; }
tasks=${TASKS:-$(nproc)}
[[ $tasks =~ ^[1-9][0-9]*$ ]] || { echo "campaign-slurm.sh: TASKS is a count, not $tasks" >&2; exit 2; }
campaign_settings campaign-slurm.sh
campaign_build "$core"
mkdir -p "${2:-build/campaign}"
out=$(realpath "${2:-build/campaign}")
campaign_clear_folder "$out"
rm -f "$out"/slurm-*.out "$out"/merge.out "$out"/merge.job "$out"/tasks.jobs "$out"/report.txt
campaign_write_conf "$out" "$minutes" "$tasks" "$seed" "$core" "$equivalence" "$longest" "$shrink"
submit "$out" "0-$((tasks - 1))"
