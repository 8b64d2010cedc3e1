#!/usr/bin/env bash
# A one-node Slurm cluster on this machine, private to a scratch folder: its own munge key and
# socket, its own slurm.conf, ports, logs, pid files and state. Nothing under /etc/slurm or
# /etc/munge is read or changed. For the campaign's job array in tests and a first try.
#
# Usage:
#   slurm-local.sh start [DIR]          start munged, slurmctld, slurmd; print the SLURM_CONF line
#   slurm-local.sh stop DIR             stop all three and wait until they are gone
#   slurm-local.sh run [DIR] -- CMD...  start, run CMD with SLURM_CONF set, stop however it ends
#
# Exit status 2: a program is missing or a daemon did not come up (nothing is left running).
# SLURM_LOCAL_CTLD_PORT / SLURM_LOCAL_SLURMD_PORT override the free ports chosen at start.
# SLURM_LOCAL_TIMEOUT (seconds, default 30) bounds each wait.
set -euo pipefail

timeout_s=${SLURM_LOCAL_TIMEOUT:-30}

die() { echo "slurm-local: $*" >&2; exit 2; }

usage() {
  echo "usage: $0 start [DIR] | stop DIR | run [DIR] -- COMMAND..." >&2
  exit 64
}

# A port on loopback that nobody listens on now. The kernel picks it; the tiny race until the
# daemon binds it shows up as a daemon that does not come up, with the reason in its log.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# is_daemon PID NAME: PID runs (a zombie does not count) and is NAME; a reused pid is not ours.
is_daemon() {
  local comm stat
  [[ $1 =~ ^[0-9]+$ ]] || return 1
  comm=$(cat "/proc/$1/comm" 2>/dev/null) || return 1
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [[ ${stat##*) } != Z* ]] || return 1
  [[ $comm == "$2"* ]]
}

# pid_alive FILE NAME: the pid in FILE is a running NAME.
pid_alive() {
  [ -s "$1" ] && is_daemon "$(<"$1")" "$2"
}

# stop_daemon DIR NAME: TERM, wait, then KILL if it hangs. Waits on the pid, not the file: the
# daemons remove their pid file before they have finished shutting down.
stop_daemon() {
  local file=$1/$2.pid name=$2 pid i
  pid_alive "$file" "$name" || { rm -f "$file"; return 0; }
  pid=$(<"$file")
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < timeout_s * 10; i++)); do
    is_daemon "$pid" "$name" || break
    sleep 0.1
  done
  if is_daemon "$pid" "$name"; then
    echo "slurm-local: $name ($pid) ignored TERM; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do is_daemon "$pid" "$name" || break; sleep 0.1; done
  fi
  rm -f "$file"
}

# Processes of jobs on the cluster in DIR: a job id and the cluster's SLURM_CONF in their
# environment (the shell that submitted has the second only).
job_processes() {
  local file
  for file in $(grep -lzxF "SLURM_CONF=$1/slurm.conf" /proc/[0-9]*/environ 2>/dev/null); do
    grep -qz '^SLURM_JOB_ID=' "$file" 2>/dev/null && { file=${file#/proc/}; echo "${file%/environ}"; }
  done
}

# cancel_jobs DIR: every job cancelled and its processes gone (slurmstepd outlives slurmd, so
# a job left running would outlive the cluster); KILL for what is left after the timeout.
cancel_jobs() {
  local dir=$1 i pids
  pid_alive "$dir/slurmctld.pid" slurmctld &&
    SLURM_CONF=$dir/slurm.conf timeout "$timeout_s" scancel --quiet --full --user "$(id -un)" 2>/dev/null
  for ((i = 0; i < timeout_s * 10; i++)); do
    [ -z "$(job_processes "$dir")" ] && return 0
    sleep 0.1
  done
  pids=$(job_processes "$dir")
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
}

stop_all() {
  local dir=$1
  cancel_jobs "$dir"
  # Clients first to go quiet, then the controller, then the key service they both rely on.
  stop_daemon "$dir" slurmd
  stop_daemon "$dir" slurmctld
  stop_daemon "$dir" munged
}

# wait_pid DIR NAME: the daemon wrote its pid file and still runs. A fatal line in its log ends
# the wait at once: the daemon forked before it failed, so its start returned success.
wait_pid() {
  local dir=$1 name=$2 i
  for ((i = 0; i < timeout_s * 10; i++)); do
    pid_alive "$dir/$name.pid" "$name" && return 0
    grep -qs 'fatal:' "$dir/$name.log" && return 1
    sleep 0.1
  done
  return 1
}

fail_start() {
  local dir=$1 log=$2
  shift 2
  stop_all "$dir"
  {
    echo "slurm-local: $*; see $log"
    [ -s "$log" ] && tail -n 5 "$log" | sed 's/^/  | /'
  } >&2
  exit 2
}

write_conf() {
  local dir=$1 ctld_port=$2 slurmd_port=$3 node
  # slurmd -C reports this machine's CPUs, sockets, cores and memory as slurmd itself will see
  # them; a node configured with more than that would be drained at once.
  node=$(SLURM_CONF=$dir/slurm.conf slurmd -C | head -n 1 | sed 's/^NodeName=[^ ]*//')
  [ -n "$node" ] || die "slurmd -C did not report this machine's resources"
  cat >"$dir/slurm.conf" <<EOF
ClusterName=fluidiser-local
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
# The sandbox and CI run as root; a dedicated slurm user would need one on every machine.
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/socket
# No cgroups: containers rarely offer a writable cgroup tree.
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
SlurmdParameters=config_overrides
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
# No mail on this machine; the default program is missing and slurmctld says so at every start.
MailProg=/bin/true
NodeName=local NodeAddr=127.0.0.1 NodeHostname=localhost $node State=UNKNOWN
PartitionName=local Nodes=local Default=YES MaxTime=INFINITE State=UP
EOF
}

start() {
  local dir=$1 p
  for p in munged mungekey slurmctld slurmd sinfo python3; do
    command -v "$p" >/dev/null 2>&1 || die "$p is not on PATH (scripts/setup.sh installs it)"
  done
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  pid_alive "$dir/slurmctld.pid" slurmctld && die "a cluster already runs in $dir"
  # munged refuses a key or socket folder that others can write to.
  mkdir -p "$dir/state" "$dir/spool" "$dir/munge"
  chmod 711 "$dir"
  chmod 755 "$dir/munge"
  export SLURM_CONF=$dir/slurm.conf

  local ctld_port=${SLURM_LOCAL_CTLD_PORT:-$(free_port)}
  local slurmd_port=${SLURM_LOCAL_SLURMD_PORT:-$(free_port)}
  while [ "$slurmd_port" = "$ctld_port" ]; do slurmd_port=$(free_port); done
  write_conf "$dir" "$ctld_port" "$slurmd_port"

  [ -s "$dir/munge.key" ] || mungekey --create --keyfile="$dir/munge.key" >/dev/null 2>&1 ||
    die "mungekey could not create $dir/munge.key"
  chmod 400 "$dir/munge.key"
  # --force: munged wants every folder above its socket searchable by all, which a scratch
  # folder under a private one (a test's) is not; its clients here run as root anyway.
  munged --force --key-file="$dir/munge.key" --socket="$dir/munge/socket" \
    --pid-file="$dir/munged.pid" --log-file="$dir/munged.log" --seed-file="$dir/munge.seed" \
    >>"$dir/munged.log" 2>&1 || fail_start "$dir" "$dir/munged.log" "munged did not start"
  wait_pid "$dir" munged || fail_start "$dir" "$dir/munged.log" "munged did not come up"

  # -i: a fresh folder has no state to recover, an old one's jobs are not worth keeping.
  slurmctld -i -f "$dir/slurm.conf" >>"$dir/slurmctld.log" 2>&1 ||
    fail_start "$dir" "$dir/slurmctld.log" "slurmctld did not start"
  wait_pid "$dir" slurmctld || fail_start "$dir" "$dir/slurmctld.log" "slurmctld did not come up"
  slurmd -N local -f "$dir/slurm.conf" >>"$dir/slurmd.log" 2>&1 ||
    fail_start "$dir" "$dir/slurmd.log" "slurmd did not start"
  wait_pid "$dir" slurmd || fail_start "$dir" "$dir/slurmd.log" "slurmd did not come up"

  local i state=
  for ((i = 0; i < timeout_s * 5; i++)); do
    # A daemon may write its pid file before it fails (a port taken): it did not come up.
    pid_alive "$dir/slurmctld.pid" slurmctld ||
      fail_start "$dir" "$dir/slurmctld.log" "slurmctld did not come up"
    pid_alive "$dir/slurmd.pid" slurmd || fail_start "$dir" "$dir/slurmd.log" "slurmd did not come up"
    state=$(timeout 5 sinfo -h -N -n local -o %t 2>/dev/null || true)
    [ "$state" = idle ] && break
    sleep 0.2
  done
  [ "$state" = idle ] || fail_start "$dir" "$dir/slurmd.log" \
    "node not idle after ${timeout_s}s (state '${state:-none}', also $dir/slurmctld.log)"
  echo "export SLURM_CONF=$dir/slurm.conf"
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case $cmd in
  start)
    [ $# -le 1 ] || usage
    start "${1:-$(mktemp -d -t slurm-local.XXXXXX)}"
    ;;
  stop)
    [ $# -eq 1 ] || usage
    [ -d "$1" ] || die "no folder $1"
    stop_all "$1"
    ;;
  run)
    dir=
    if [ $# -gt 0 ] && [ "$1" != -- ]; then dir=$1; shift; fi
    if [ $# -lt 2 ] || [ "$1" != -- ]; then usage; fi
    shift
    [ -n "$dir" ] || dir=$(mktemp -d -t slurm-local.XXXXXX)
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    child=
    trap 'stop_all "$dir"' EXIT
    # A signal ends the command too; bash runs a trap only once a foreground command is done,
    # so the command runs in the background (keeping stdin) and the script waits for it.
    trap '[ -z "$child" ] || kill -TERM "$child" 2>/dev/null; exit 130' INT
    trap '[ -z "$child" ] || kill -TERM "$child" 2>/dev/null; exit 143' TERM
    start "$dir" >/dev/null
    SLURM_CONF=$dir/slurm.conf "$@" <&0 &
    child=$!
    status=0
    wait "$child" || status=$?
    exit "$status"
    ;;
  *) usage ;;
esac
