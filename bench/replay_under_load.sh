#!/usr/bin/env bash
# The replay on a loaded machine: RUNS (default 20) round trips in a row,
# each htpoll against htsim with every fault, recorded paced at 19200 baud
# and unpaced, then replayed, while two busy processes take the processors.
# Every replay must end with exit status 0, or 3 with timing differences
# alone; the first other status stops the loop with htsim's report.
#   bench/replay_under_load.sh [BUILD_DIR] [RUNS]
# Not -e: the replay library reads the exit status of each wait.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
runs=${2:-20}
export HTSIM=$build/tools/htsim/htsim HTPOLL=$build/tools/htpoll/htpoll
# shellcheck source=tests/replay/replay_lib.sh
. "$here/../tests/replay/replay_lib.sh"
work=$(mktemp -d)
busy=()
cleanup() {
    for pid in "${busy[@]}" ${SIM_PID:-}; do
        kill "$pid" 2> /dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
for _ in 1 2; do
    (while :; do :; done) &
    busy+=($!)
done

faults="--drop 0.06 --corrupt 0.06 --garbage 0.12 --split 0.12 --silence 0.08 --late 0.08
        --nak 0.08 --busy 0.06 --extra-eot 0.15 --overlong 0.06"
poll="-t 300 -n 3 -r 100 AWR00010 BWR00020"
clean=0
timing=0
for pacing in "--baud 19200" ""; do
    for run in $(seq "$runs"); do
        record orig.trace "--seed $((run + 13)) $faults $pacing" "$poll"
        replay orig.trace replayed.trace "$poll" --replay-tolerance-ms 100
        case "$REPLAY_STATUS" in
        0) clean=$((clean + 1)) ;;
        3) timing=$((timing + 1)) ;;
        *)
            echo "run $run ${pacing:-unpaced}: htsim --replay exit $REPLAY_STATUS"
            sed 's/^/  | /' replayed.trace.report
            exit 1
            ;;
        esac
        summary=$(grep -o '[0-9]* timing difference[s]*, worst [0-9.]* ms off' replayed.trace.report)
        echo "run $run ${pacing:-unpaced}: exit $REPLAY_STATUS; $summary"
    done
done
echo "$((clean + timing)) replays under load: $clean clean, $timing with timing differences alone"
