#!/usr/bin/env bash
# The campaign as a Slurm job array on the private one-node cluster of scripts/slurm-local.sh,
# started here in a scratch folder and stopped however the case ends.
#   same:   on both cores, the merged report is the one-machine campaign's on the same seeds
#   faulty: an image with a planted fault gives its violation in the merged report, and the file
#           it names reproduces it with fluidiser-sim --image ... --rules
#   killed: --resubmit leaves queued and running tasks alone; a task cancelled mid-run is named
#           missing by the merge; --resubmit runs it alone and the report is the uninterrupted
#           campaign's
# Usage: campaign_cluster_check.sh REPO CAMPAIGN SIM IMAGE FAULTY_IMAGE same|faulty|killed
set -uo pipefail
repo=$1 campaign=$2 sim=$3 image=$4 faulty_image=$5 case=$6
dir=$(mktemp -d -t campaign-cluster.XXXXXX)
cluster=$dir/cluster
cleanup() {
    local status=$?
    [ -f "$cluster/slurm.conf" ] && "$repo/scripts/slurm-local.sh" stop "$cluster"
    rm -rf "$dir"
    exit "$status"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

started=$("$repo/scripts/slurm-local.sh" start "$cluster") || { cat "$cluster"/*.log; fail "the cluster did not start"; }
eval "$started"
export CAMPAIGN_BIN=$campaign CAMPAIGN_IMAGE=$image

# wait_for_merge FOLDER: the merge job (its id in FOLDER/merge.job) has ended and written the
# report: it starts only once the array's tasks have all ended well.
wait_for_merge() {
    local i job state
    job=$(cat "$1/merge.job") || fail "no merge job recorded in $1"
    for ((i = 0; i < 3000; i++)); do
        state=$(squeue -h -j "$job" -t all -o %T 2>/dev/null)
        case $state in
        # A violation fails the merge, as it fails the one-machine campaign.
        '' | COMPLETED | FAILED) [ -s "$1/report.txt" ] && return 0 ;;
        CANCELLED | TIMEOUT) cat "$1/merge.out"; fail "the merge job $state" ;;
        esac
        sleep 0.2
    done
    squeue; cat "$1"/slurm-*.out 2>/dev/null
    fail "no report in $1 after 600 s"
}

# same_report ONE_MACHINE_FOLDER SLURM_FOLDER: the one-machine report (stderr then stdout) and
# the merge job's, with the wall time and the folders' names set aside.
same_report() {
    diff <(sed "s| in [0-9.]* s wall| in W s wall|; s|$1/||" "$1.err" "$1.out") \
        <(sed "s| in [0-9.]* s wall| in W s wall|; s|$2/||" "$2/report.txt") ||
        fail "the Slurm report of $2 is not the one-machine one"
}

# on_both CORE TASKS SEED MINUTES NAME: the campaign on this machine and as a job array.
on_both() {
    local core=$1 tasks=$2 seed=$3 minutes=$4 name=$5
    CORE=$core JOBS=$tasks SEED=$seed "$repo/scripts/campaign.sh" "$minutes" "$dir/$name" \
        >"$dir/$name.out" 2>"$dir/$name.err"
    echo "one machine, exit $?:"; cat "$dir/$name.err"
    CORE=$core TASKS=$tasks SEED=$seed "$repo/scripts/campaign-slurm.sh" "$minutes" "$dir/$name-slurm" ||
        fail "campaign-slurm.sh exit $?"
    wait_for_merge "$dir/$name-slurm"
    echo "job array:"; head -1 "$dir/$name-slurm/report.txt"
}

case $case in
same)
    # A few hundred minutes on the host core, some sixty on the image: a task runs at least one
    # batch of ten timelines, and this seed draws short ones (minutes of the debug build).
    on_both host 3 5 300 host
    grep -q '^campaign (host core): [1-9][0-9][0-9]\+ simulated minutes .* [1-9][0-9]* rule checks, 0 violations$' \
        "$dir/host-slurm/report.txt" || fail "host core: not a few hundred clean minutes"
    same_report "$dir/host" "$dir/host-slurm"
    on_both image 2 5 20 image
    grep -q '^campaign (image core): [1-9][0-9]\+ simulated minutes .* [1-9][0-9]* rule checks, 0 violations$' \
        "$dir/image-slurm/report.txt" || fail "image core: not tens of clean minutes"
    same_report "$dir/image" "$dir/image-slurm"
    ;;
faulty)
    # Both valves open together: worker 0 of seed 0 draws a timeline that opens one.
    export CAMPAIGN_IMAGE=$faulty_image SHRINK=0
    CORE=image TASKS=2 SEED=0 "$repo/scripts/campaign-slurm.sh" 0.2 "$dir/f" || fail "campaign-slurm.sh exit $?"
    wait_for_merge "$dir/f"
    cat "$dir/f/report.txt"
    grep -q '^campaign (image core): .* [1-9][0-9]* violations$' "$dir/f/report.txt" || fail "no violation counted"
    files=$(sed -n 's/^violation: rule one-valve-open broken at .* -> //p' "$dir/f/report.txt")
    [ -n "$files" ] || fail "no violation listed with its file"
    for file in $files; do
        grep -q "^# reproduce: fluidiser-sim --rules --image $faulty_image " "$file" ||
            fail "$file does not say how to reproduce it"
        out=$("$sim" --quiet --rules --image "$faulty_image" "$file")
        status=$?
        echo "$out"
        [ $status -eq 1 ] && grep -q 'rule one-valve-open broken' <<<"$out" || fail "$file does not reproduce it"
    done
    # The merge by hand agrees, with its exit status.
    "$repo/scripts/campaign-slurm.sh" --merge-only "$dir/f" >/dev/null 2>&1
    status=$?
    [ $status -eq 1 ] || fail "--merge-only exit $status on a violation, not 1"
    ;;
killed)
    CORE=host JOBS=3 SEED=4 "$repo/scripts/campaign.sh" 450 "$dir/whole" >"$dir/whole.out" 2>"$dir/whole.err" ||
        fail "one-machine campaign exit $?"
    TASKS=3 SEED=4 "$repo/scripts/campaign-slurm.sh" 450 "$dir/k" >"$dir/submitted" || fail "campaign-slurm.sh exit $?"
    cat "$dir/submitted"
    array=$(sed -n 's/.* as job \([0-9]*\), the merge .*/\1/p' "$dir/submitted")
    # While they are queued or running, no task is submitted twice.
    "$repo/scripts/campaign-slurm.sh" --resubmit "$dir/k" | tee "$dir/early"
    grep -q '^campaign-slurm.sh: tasks still queued or running, not submitted again: 0 1 2$' "$dir/early" &&
        grep -q '^campaign-slurm.sh: no task of .* to submit again$' "$dir/early" ||
        fail "--resubmit while the array runs"
    # Cancelled once it has started on its timelines: its log is open but has no totals.
    for ((i = 0; i < 600; i++)); do
        [ -e "$dir/k/worker-1.log" ] && [ "$(squeue -h -j "${array}_1" -o %T 2>/dev/null)" = RUNNING ] && break
        sleep 0.1
    done
    scancel "${array}_1" || fail "scancel exit $?"
    for ((i = 0; i < 1200; i++)); do
        [ -z "$(squeue -h -j "${array}_1" -t running,pending,completing -o %i 2>/dev/null)" ] && break
        sleep 0.1
    done
    # The others are still on their timelines (a task runs tens of seconds): the merge names the
    # cancelled one among the unfinished, and has not run.
    "$repo/scripts/campaign-slurm.sh" --merge-only "$dir/k" >/dev/null 2>"$dir/merge.err"
    status=$?
    cat "$dir/merge.err"
    [ $status -eq 2 ] || fail "merge exit $status with a task missing, not 2"
    grep -Eq 'of 3 tasks missing or unfinished: ([02] )*1( 2)?$' "$dir/merge.err" || fail "the merge does not name task 1"
    [ ! -e "$dir/k/report.txt" ] || fail "the merge ran with a task cancelled"
    "$repo/scripts/campaign-slurm.sh" --resubmit "$dir/k" | tee "$dir/resubmitted" || fail "--resubmit exit $?"
    grep -q '^campaign-slurm.sh: tasks 1 as job ' "$dir/resubmitted" || fail "--resubmit did not submit task 1 alone"
    # Tasks of the first array still running: the new merge waits for them too.
    if grep -q 'still queued or running' "$dir/resubmitted"; then
        merge=$(cat "$dir/k/merge.job")
        squeue -h -j "$merge" -o %E | grep -q "afterany:${array}" ||
            fail "the merge does not wait for the first array: $(squeue -h -j "$merge" -o %E)"
    fi
    wait_for_merge "$dir/k"
    same_report "$dir/whole" "$dir/k"
    "$repo/scripts/campaign-slurm.sh" status "$dir/k" | grep -q '^3 of 3 tasks done, ' || fail "status at the end"
    [ -z "$(squeue -h -o %i)" ] || { squeue; fail "jobs left in the queue (the first merge?)"; }
    ;;
*)
    fail "no case $case"
    ;;
esac
echo "case $case passes"
