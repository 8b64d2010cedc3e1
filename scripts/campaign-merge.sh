#!/usr/bin/env bash
# The campaign's report from its results folder: scripts/campaign-merge.sh FOLDER [--partial]
# Sums the finished workers' logs (FOLDER/worker-N.log, the tasks campaign.conf names): the
# simulated minutes, the runs, the rule checks, the transition rows reached in any of them, and
# each violation with the scenario file that reproduces it. The wall time is WALL when given
# (scripts/campaign.sh measures its own), else from the first task's start to the last one's
# end. A task whose log is absent or has no totals is named; without --partial that is exit 2,
# with it the finished ones are merged. Exit 1 on a violation.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/campaign-common.sh

usage='usage: scripts/campaign-merge.sh FOLDER [--partial]'
out=${1:?$usage}
partial=0
case ${2:-} in
'') ;;
--partial) partial=1 ;;
*) echo "$usage" >&2; exit 2 ;;
esac
campaign_read_conf "$out" campaign-merge.sh
mode=rules
[[ $conf_equivalence == 1 ]] && mode=equivalence

missing=()
for ((w = 0; w < conf_tasks; w++)); do
    campaign_log_finished "$out/worker-$w.log" "$conf_equivalence" || missing+=("$w")
done
if ((${#missing[@]})); then
    echo "campaign-merge.sh: ${#missing[@]} of $conf_tasks tasks missing or unfinished: ${missing[*]}" >&2
    ((partial)) || exit 2
fi
# In the folder's glob order, as the one-machine report always listed them.
logs=()
for log in "$out"/worker-*.log; do
    [[ $log =~ /worker-([0-9]+)\.log$ ]] || continue
    w=${BASH_REMATCH[1]}
    ((w < conf_tasks)) && campaign_log_finished "$log" "$conf_equivalence" && logs+=("$log")
done
((${#logs[@]})) || { echo "campaign-merge.sh: no task has finished in $out" >&2; exit 2; }

wall=${WALL:-$(python3 - "$out" <<'PY'
import glob, sys
spans = [tuple(map(float, open(f).read().split())) for f in glob.glob(sys.argv[1] + "/worker-*.span")]
print(round(max(e for _, e in spans) - min(s for s, _ in spans), 1) if spans else "?")
PY
)}

rows=$(python3 - "$wall" "$conf_core" "$mode" "${logs[@]}" <<'PY'
import sys
wall, core, mode, logs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
jobs = len(logs)
minutes = runs = checks = violations = 0
rows = 0
for log in logs:
    for line in open(log):
        f = line.split()
        if f and f[0] == "worker:":
            v = dict(zip(f[1::2], f[2::2]))
            minutes += float(v["minutes"]); runs += int(v["runs"])
            checks += int(v["rule_checks"]); rows |= int(v["rows"])
            violations += int(v["violations"])
if mode == "equivalence":
    print(f"equivalence campaign ({core} core): {minutes:.0f} simulated minutes in {wall} s wall "
          f"on {jobs} workers, {runs} timelines, each run with every shortcut off and with each "
          f"on, {violations} changed by a shortcut", file=sys.stderr)
else:
    print(f"campaign ({core} core): {minutes:.0f} simulated minutes in {wall} s wall on {jobs} "
          f"workers, {runs} timelines, {checks} rule checks, {violations} violations",
          file=sys.stderr)
print(rows)
PY
)
"$campaign_bin" --list-rows "$rows"
found=$(grep -h '^violation:\|^difference:' "${logs[@]}" || true)
[[ -z $found ]] || echo "$found"
grep -h '^equivalence:' "${logs[@]}" | awk '{ r += $6 } END { if (NR) print "conversion runs replayed by the memo: " r }' || true
[[ -z $found ]] || exit 1
