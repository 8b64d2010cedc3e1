#!/usr/bin/env bash
# sbatch for the campaign's Slurm test, on one machine: each submission is logged to
# $FAKE_SBATCH_LOG, an array's tasks run one after the other, there and then, with
# SLURM_ARRAY_TASK_ID set, and a job that depends on another runs after it (it already ended).
# FAKE_SBATCH=hang never answers, FAKE_SBATCH=refuse fails as with the controller down.
set -u
case ${FAKE_SBATCH:-} in
hang) exec sleep 600 ;;
refuse) echo "sbatch: error: Batch job submission failed: Unable to contact slurm controller" >&2; exit 1 ;;
esac
echo "$*" >>"$FAKE_SBATCH_LOG"
array='' wrap='' test_only=0 chdir=.
while (($#)); do
    case $1 in
    --test-only) test_only=1 ;;
    --parsable) ;;
    --array) array=$2; shift ;;
    --wrap) wrap=$2; shift ;;
    --chdir) chdir=$2; shift ;;
    --*) shift ;;
    esac
    shift
done
((test_only)) && { echo "sbatch: Job 1 to start at now using 1 processors on nodes n1"; exit 0; }
id=$(($(wc -l <"$FAKE_SBATCH_LOG") + 100))
cd "$chdir" || exit 1
if [[ -n $array ]]; then
    array=${array%%\%*}
    IFS=, read -ra parts <<<"$array"
    for part in "${parts[@]}"; do
        for ((i = ${part%-*}; i <= ${part#*-}; i++)); do
            SLURM_ARRAY_TASK_ID=$i bash -c "$wrap" || echo "task $i failed" >>"$FAKE_SBATCH_LOG"
        done
    done
else
    bash -c "$wrap"
fi
echo "$id"
