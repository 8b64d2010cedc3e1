# shellcheck shell=bash disable=SC2034  # its variables are for the scripts that source it
# Sourced by the campaign scripts, from the repository's root. The results folder holds
# campaign.conf, written once when the campaign starts: every task and the merge read their
# seeds, minutes and core from it, so a task run again on another node draws the same timelines.

campaign_bin=${CAMPAIGN_BIN:-build/release/host/campaign/campaign}
# CAMPAIGN_IMAGE names another chip image (the tests use a faulty build); it must be set again for
# a --resubmit, as it is not kept in the results folder.
campaign_image=${CAMPAIGN_IMAGE:-build/release/chip-image/chip/fluidiser.elf}

# CAMPAIGN_BIN names a worker already built (the tests use the host build's): nothing is built.
campaign_build() {
    local core=$1
    [[ -n ${CAMPAIGN_BIN:-} ]] && return 0
    local targets=(campaign fluidiser-sim)
    [[ $core == image ]] && targets+=(fluidiser_image)
    cmake --preset release >/dev/null
    cmake --build --preset release --target "${targets[@]}" >/dev/null
}

# The campaign's settings from the environment, the core checked: seed, core, equivalence, shrink
# (SHRINK=0 writes a violation's timeline as drawn: shrinking on the image takes minutes) and
# longest (comparing shortcuts, the image's timelines are cut at 30 s unless LONGEST says).
campaign_settings() {  # the calling script's name, for messages
    seed=${SEED:-1}
    core=${CORE:-host}
    equivalence=${EQUIVALENCE:-0}
    shrink=${SHRINK:-1}
    campaign_check_core "$core" "$1"
    [[ $shrink == [01] ]] || { echo "$1: SHRINK is 0 or 1, not $shrink" >&2; exit 2; }
    longest=0
    if [[ $equivalence == 1 ]]; then
        [[ $core == image ]] && longest=30
        longest=${LONGEST:-$longest}
    fi
}

# What an earlier campaign left in the results folder.
campaign_clear_folder() {
    rm -f "$1"/violation-*.scenario "$1"/difference-*.scenario "$1"/worker-*.log "$1"/worker-*.span
}

campaign_check_core() {
    case $1 in
    host | image) ;;
    *) echo "$2: CORE is host or image, not $1" >&2; exit 2 ;;
    esac
}

# campaign_write_conf FOLDER MINUTES TASKS SEED CORE EQUIVALENCE LONGEST SHRINK
campaign_write_conf() {
    printf 'minutes %s\ntasks %s\nseed %s\ncore %s\nequivalence %s\nlongest %s\nshrink %s\n' \
        "$2" "$3" "$4" "$5" "$6" "$7" "$8" >"$1/campaign.conf"
}

# Sets conf_minutes, conf_tasks, conf_seed, conf_core, conf_equivalence, conf_longest and
# conf_shrink (1 in a folder written before it was kept); the file is read, not sourced, as it
# sits in a folder other users' jobs may write to.
campaign_read_conf() {
    local file=$1/campaign.conf key value
    [[ -f $file ]] || { echo "$2: no campaign in $1 (no campaign.conf)" >&2; exit 2; }
    conf_minutes='' conf_tasks='' conf_seed='' conf_core='' conf_equivalence='' conf_longest=''
    conf_shrink=1
    while read -r key value; do
        case $key in
        minutes | tasks | seed | core | equivalence | longest | shrink)
            [[ $value =~ ^[0-9.]+$ || $key == core ]] ||
                { echo "$2: bad $key in $file" >&2; exit 2; }
            printf -v "conf_$key" '%s' "$value"
            ;;
        esac
    done <"$file"
    [[ $conf_tasks =~ ^[1-9][0-9]*$ && -n $conf_minutes && -n $conf_seed ]] ||
        { echo "$2: $file is incomplete" >&2; exit 2; }
    campaign_check_core "$conf_core" "$2"
}

# A worker's log is finished once it has its totals (and, comparing shortcuts, its replays).
campaign_log_finished() {
    local log=$1 equivalence=$2
    [[ -f $log ]] && grep -q '^worker: ' "$log" || return 1
    [[ $equivalence != 1 ]] || grep -q '^equivalence: ' "$log"
}
