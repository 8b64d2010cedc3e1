#!/usr/bin/env bash
# The campaign's steps over a results folder: its merged figures are the workers' own summed,
# a task without a finished log is named (exit 2) and --partial merges the rest; the Slurm
# path, on an sbatch that runs the array here, gives the one-machine report on the same seeds,
# violations included, and --resubmit runs only the missing tasks again; without an sbatch that
# answers it writes nothing. Worker seeds are SEED*1000+N, as docs/reliability.md gives them.
set -u
repo=$1 campaign=$2 faulty=$3 fake_sbatch=$4
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
figures() { sed -n 's/.* in [0-9.?]* s wall on \([0-9]*\) workers, \(.*\)$/\1 workers, \2/p' "$1"; }
export CAMPAIGN_BIN=$campaign

# The merged figures against the workers run by hand: 3 workers of 0.4 minutes, seed 7.
JOBS=3 SEED=7 "$repo/scripts/campaign.sh" 1.2 "$dir/clean" >"$dir/clean.out" 2>"$dir/clean.err" ||
    fail "clean campaign exit $?"
cat "$dir/clean.err"
mkdir "$dir/by-hand"
for w in 0 1 2; do
    "$campaign" --minutes 0.4 --seed $((7000 + w)) --out "$dir/by-hand" >"$dir/by-hand/$w.log" 2>/dev/null
done
expected=$(awk '$1 == "worker:" { m += $3; r += $5; c += $7 } END { printf "3 workers, %d timelines, %d rule checks, 0 violations", r, c }' "$dir"/by-hand/*.log)
[ "$(figures "$dir/clean.err")" = "$expected" ] || fail "merged '$(figures "$dir/clean.err")', by hand '$expected'"
rows=$(python3 -c 'import sys; r = 0
for f in sys.argv[1:]:
    for l in open(f):
        if l.startswith("worker:"): r |= int(l.split()[8])
print(r)' "$dir"/by-hand/*.log)
diff <("$campaign" --list-rows "$rows") "$dir/clean.out" || fail "rows differ from the workers' own"

# A task missing, a task cut before its totals: each named, exit 2; --partial sums the rest.
for case in removed:1 cut:2; do
    how=${case%:*} w=${case#*:}
    rm -rf "$dir/m" && cp -r "$dir/clean" "$dir/m"
    if [ "$how" = removed ]; then rm "$dir/m/worker-$w.log"; else sed -i '/^worker:/d' "$dir/m/worker-$w.log"; fi
    "$repo/scripts/campaign-merge.sh" "$dir/m" >"$dir/m.out" 2>"$dir/m.err"
    status=$?
    [ $status -eq 2 ] || fail "$how task: merge exit $status, not 2"
    grep -q "1 of 3 tasks missing or unfinished: $w\$" "$dir/m.err" || { cat "$dir/m.err"; fail "$how task $w not named"; }
    [ ! -s "$dir/m.out" ] || fail "$how task: a report without --partial"
    "$repo/scripts/campaign-merge.sh" "$dir/m" --partial >"$dir/m.out" 2>"$dir/m.err" || fail "$how task: --partial exit $?"
    rest=()
    for log in "$dir"/by-hand/*.log; do [ "$log" = "$dir/by-hand/$w.log" ] || rest+=("$log"); done
    runs=$(awk '$1 == "worker:" { r += $5 } END { print r }' "${rest[@]}")
    figures "$dir/m.err" | grep -q "^2 workers, $runs timelines, " || { cat "$dir/m.err"; fail "$how task: --partial figures"; }
done

# With violations (both valves open together), on one machine and as a Slurm array.
export FIRMWARE_FAULT=both_valves CAMPAIGN_BIN=$faulty
JOBS=3 SEED=3 "$repo/scripts/campaign.sh" 3 "$dir/local" >"$dir/local.out" 2>"$dir/local.err"
status=$?
cat "$dir/local.err"; grep -v reached "$dir/local.out"
[ $status -eq 1 ] || fail "campaign exit $status on the faulty firmware, not 1"
grep -c '^violation: rule one-valve-open broken at .* -> '"$dir"'/local/violation-[0-9]*\.scenario$' \
    "$dir/local.out" | grep -qv '^0$' || fail "no violation listed"
sed -n 's/^violation: .* -> //p' "$dir/local.out" | while read -r file; do
    grep -q '^# reproduce: fluidiser-sim --rules ' "$file" || fail "$file does not say how to reproduce it"
done || exit 1

mkdir "$dir/bin"
ln -s "$fake_sbatch" "$dir/bin/sbatch"
export FAKE_SBATCH_LOG=$dir/sbatch.log
PATH=$dir/bin:$PATH TASKS=3 SEED=3 AT_ONCE=2 PARTITION=p TIME_LIMIT=10 \
    "$repo/scripts/campaign-slurm.sh" 3 "$dir/slurm" || fail "campaign-slurm.sh exit $?"
cat "$FAKE_SBATCH_LOG"
grep -q -- '--array 0-2%2 ' "$FAKE_SBATCH_LOG" || fail "not one array of 3 tasks, 2 at once"
grep -q -- '--dependency afterok:10[0-9] ' "$FAKE_SBATCH_LOG" || fail "the merge does not wait for the array"
[ "$(grep -c -- '--partition p ' "$FAKE_SBATCH_LOG")" -eq 3 ] || fail "not every job on the partition"
! grep -q 'failed' "$FAKE_SBATCH_LOG" || fail "a task with a violation failed its job"
same_report() {
    diff <(sed "s| in [0-9.]* s wall| in W s wall|; s|$dir/local/||" "$dir/local.err" "$dir/local.out") \
        <(sed "s| in [0-9.]* s wall| in W s wall|; s|$dir/slurm/||" "$dir/slurm/report.txt") ||
        fail "$1: the Slurm report is not the one-machine one"
}
same_report "first run"

# A task lost: status shows it, --resubmit runs only it, with the same seeds.
rm "$dir/slurm/worker-1.log"
PATH=$dir/bin:$PATH "$repo/scripts/campaign-slurm.sh" status "$dir/slurm" >"$dir/status"
cat "$dir/status"
grep -q '^2 of 3 tasks done, [1-9][0-9]* simulated minutes (3 asked), [1-9][0-9]* violations$' "$dir/status" || fail "status"
: >"$FAKE_SBATCH_LOG"
PATH=$dir/bin:$PATH "$repo/scripts/campaign-slurm.sh" --resubmit "$dir/slurm" || fail "--resubmit exit $?"
grep -q -- '--array 1 ' "$FAKE_SBATCH_LOG" || { cat "$FAKE_SBATCH_LOG"; fail "--resubmit did not submit task 1 alone"; }
same_report "after --resubmit"

# A task keeps to the script it started with when the shared copy is rewritten in place under it.
mkdir -p "$dir/copy/scripts" "$dir/edited"
cp "$repo"/scripts/campaign-*.sh "$dir/copy/scripts/"
printf '#!/bin/sh\nsleep 2\necho "worker: minutes 1 runs 1 rule_checks 1 rows 1 violations 0 wall 2"\n' >"$dir/slow-worker"
chmod +x "$dir/slow-worker"
(. "$repo/scripts/campaign-common.sh"; campaign_write_conf "$dir/edited" 1 1 1 host 0 0 1)
CAMPAIGN_BIN=$dir/slow-worker "$dir/copy/scripts/campaign-task.sh" "$dir/edited" 0 &
task=$!
sleep 1
# An edit near the top moves every later line: a script read as it runs resumes mid-line.
sed '2i # a line of comment added above everything, as an edit would' "$repo/scripts/campaign-task.sh" \
    >"$dir/task.edited"
cat "$dir/task.edited" >"$dir/copy/scripts/campaign-task.sh"
wait $task
status=$?
[ $status -eq 0 ] && grep -q '^worker: ' "$dir/edited/worker-0.log" ||
    fail "a task whose script was rewritten under it: exit $status, log '$(cat "$dir/edited/worker-0.log")'"

# No sbatch on PATH, one that never answers, one refused by the controller: exit 2, nothing written.
mkdir "$dir/nosbatch"
IFS=: read -ra dirs <<<"$PATH"
for d in "${dirs[@]}"; do
    for f in "$d"/*; do
        name=${f##*/}
        [ "$name" != sbatch ] && [ -x "$f" ] && [ ! -e "$dir/nosbatch/$name" ] && ln -s "$f" "$dir/nosbatch/$name"
    done
done
for case in missing:$dir/nosbatch hang:$dir/bin:$PATH refuse:$dir/bin:$PATH; do
    how=${case%%:*} path=${case#*:}
    FAKE_SBATCH=$how SBATCH_WAIT_S=2 PATH=$path "$repo/scripts/campaign-slurm.sh" 1 "$dir/none-$how" 2>"$dir/err"
    status=$?
    cat "$dir/err"
    [ $status -eq 2 ] || fail "sbatch $how: exit $status, not 2"
    [ ! -e "$dir/none-$how" ] || fail "sbatch $how: the folder was written"
    grep -q sbatch "$dir/err" || fail "sbatch $how: no message"
done
echo "all cases pass"
