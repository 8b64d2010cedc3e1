#!/usr/bin/env bash
# Starts the private one-node cluster of scripts/slurm-local.sh in a scratch folder and checks it
# runs a job array, passes a command's exit status through, and fails clearly and cleanly when a
# daemon cannot come up. No daemon may outlive a case, however it ends.
# Usage: cluster_check.sh SCRIPT array|run|errors
set -uo pipefail
script=$1 case=$2
scratch=$(mktemp -d -t cluster-check.XXXXXX)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Processes still running (zombies are dead) whose command line names the scratch folder: every
# daemon the script starts is given its files there.
left_running() {
  local p stat
  for p in /proc/[0-9]*; do
    stat=$(cat "$p/stat" 2>/dev/null) || continue
    [[ ${stat##*) } == Z* ]] && continue
    tr '\0' ' ' <"$p/cmdline" 2>/dev/null | grep -qF "$scratch" && echo "${p#/proc/}"
  done
}

# Checks before it cleans up, so that a daemon the script forgot fails the case.
cleanup() {
  local status=$? pids d
  pids=$(left_running)
  if [ -n "$pids" ]; then
    echo "FAIL: still running after the case: $pids"
    status=1
    for d in "$scratch"/*/; do [ -f "$d/slurm.conf" ] && "$script" stop "$d" >/dev/null 2>&1; done
    pids=$(left_running)
    [ -z "$pids" ] || kill -KILL $pids
  fi
  rm -rf "$scratch"
  exit "$status"
}
trap cleanup EXIT

case $case in
array)
  dir=$scratch/cluster
  out=$("$script" start "$dir") || { fail "start exited $?"; cat "$dir"/*.log; exit 1; }
  [ "$out" = "export SLURM_CONF=$dir/slurm.conf" ] || fail "start printed '$out'"
  eval "$out"
  pids=$(cat "$dir/munged.pid" "$dir/slurmctld.pid" "$dir/slurmd.pid")
  [ "$(wc -w <<<"$pids")" -eq 3 ] || fail "expected three pid files, got '$pids'"
  mkdir "$scratch/out"
  timeout 60 sbatch --array=0-3 --wait -o /dev/null \
    --wrap "echo \$SLURM_ARRAY_TASK_ID >$scratch/out/task.\$SLURM_ARRAY_TASK_ID" ||
    fail "the job array did not finish"
  for id in 0 1 2 3; do
    [ "$(cat "$scratch/out/task.$id" 2>/dev/null)" = "$id" ] || fail "task $id did not run"
  done
  [ "$(ls "$scratch/out" | wc -l)" -eq 4 ] || fail "tasks beyond 0-3: $(ls "$scratch/out")"
  # A job still running when the cluster stops is ended with it: its step outlives slurmd.
  sbatch -o /dev/null --wrap "python3 -c 'import time; time.sleep(300)' $scratch" >/dev/null ||
    fail "a long job was not taken"
  for _ in $(seq 300); do pgrep -f "time.sleep.300. $scratch" >/dev/null && break; sleep 0.1; done
  pgrep -f "time.sleep.300. $scratch" >/dev/null || fail "the long job did not start"
  "$script" stop "$dir" || fail "stop exited $?"
  [ -z "$(left_running)" ] || fail "running after stop: $(left_running)"
  for pid in $pids; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) && [[ ${stat##*) } != Z* ]] && fail "pid $pid runs after stop"
  done
  ;;
run)
  # The command sees the cluster, and its own exit status comes back.
  "$script" run "$scratch/cluster" -- sh -c 'sinfo -h -o %t | grep -qx idle && exit 7'
  status=$?
  [ "$status" -eq 7 ] || fail "run exited $status, the command's status was 7"
  # TERM while the command runs stops the command and the cluster. The command names the
  # scratch folder so that left_running sees it if it were left behind.
  "$script" run "$scratch/signalled" -- python3 -c 'import time; time.sleep(120)' "$scratch" &
  runner=$!
  for _ in $(seq 300); do
    [ "$(SLURM_CONF=$scratch/signalled/slurm.conf timeout 5 sinfo -h -o %t 2>/dev/null)" = idle ] &&
      break
    sleep 0.1
  done
  for _ in $(seq 50); do pgrep -f "time.sleep.120. $scratch" >/dev/null && break; sleep 0.1; done
  kill -TERM "$runner"
  wait "$runner"
  status=$?
  [ "$status" -eq 143 ] || fail "run exited $status on TERM, not 143"
  [ -z "$(left_running)" ] || fail "running after TERM: $(left_running)"
  ;;
errors)
  # slurmctld missing from PATH, and the controller's port held by someone else.
  bin=$scratch/bin && mkdir "$bin"
  ln -s "$(command -v munged)" "$(command -v mungekey)" "$(command -v slurmd)" "$bin/"
  python3 -c 'import socket,sys,time
s=socket.socket(); s.bind(("127.0.0.1",0)); s.listen(); print(s.getsockname()[1]); sys.stdout.close(); time.sleep(120)' \
    >"$scratch/port" &
  holder=$!
  for _ in $(seq 50); do [ -s "$scratch/port" ] && break; sleep 0.1; done
  port=$(cat "$scratch/port")
  expect_error() {
    local name=$1 wanted=$2; shift 2
    local dir=$scratch/$name out status
    out=$(env "$@" "$script" start "$dir" 2>&1); status=$?
    [ "$status" -eq 2 ] || fail "$name: exit status $status, not 2: $out"
    grep -qF -- "$wanted" <<<"$out" || fail "$name: no '$wanted' in: $out"
    [ -z "$(left_running)" ] || fail "$name: daemons left running: $(left_running)"
    echo "ok: $name"
  }
  expect_error no-slurmctld "slurmctld is not on PATH" PATH="/usr/bin:/bin:$bin"
  expect_error port-taken "slurmctld did not come up; see $scratch/port-taken/slurmctld.log" \
    SLURM_LOCAL_CTLD_PORT="$port"
  grep -qs "Address already in use" "$scratch/port-taken/slurmctld.log" ||
    fail "port-taken: the log does not say why"
  kill "$holder"
  ;;
*) echo "unknown case $case"; exit 64 ;;
esac
[ "$failures" -eq 0 ] && echo "ok: $case"
exit $((failures > 0))
