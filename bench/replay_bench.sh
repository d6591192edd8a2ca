#!/usr/bin/env bash
# The replay of driver traces, measured:
#  1. the spread of the answer delays: RUNS round trips (htpoll against htsim
#     with every fault, then against htsim --replay of that trace), each
#     compared with htsim --compare, which gives the replayed minus the
#     recorded delay of every controller line;
#  2. the replay time of a one-hour trace: a recording of POLLS polls whose
#     host pauses are stretched to one hour (stretch_trace.sh), replayed with
#     the host plan's command line, which does not pause.
#   bench/replay_bench.sh [BUILD_DIR] [RUNS] [POLLS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
runs=${2:-5}
polls=${3:-40}
export HTSIM=$build/tools/htsim/htsim HTPOLL=$build/tools/htpoll/htpoll
# shellcheck source=tests/replay/replay_lib.sh
. "$here/../tests/replay/replay_lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

faults="--drop 0.06 --corrupt 0.06 --garbage 0.12 --split 0.12 --silence 0.08 --late 0.08
        --nak 0.08 --busy 0.06 --extra-eot 0.15 --overlong 0.06"
poll="-t 300 -n 3 -r 100 AWR00010 BWR00020"
echo "answer delays, replayed minus recorded ($runs round trips with every fault):"
for run in $(seq "$runs"); do
    record orig.trace "--seed $((run + 13)) $faults" "$poll"
    replay orig.trace replayed.trace "$poll" --replay-tolerance-ms 100
    printf '  seed %2d: htsim --replay exit %s; ' "$((run + 13))" "$REPLAY_STATUS"
    "$HTSIM" --compare orig.trace replayed.trace > compare.txt || true
    sed -n 2p compare.txt | sed "s/^compare: //"
    if ! grep -q " 0 beyond" compare.txt; then
        sed -n '3p' compare.txt | sed "s/^compare: /      /"
        # KEEP=DIR keeps the traces of such a run for a look.
        if [ -n "${KEEP:-}" ]; then
            cp orig.trace "$KEEP/orig-$run.trace"
            cp replayed.trace "$KEEP/replayed-$run.trace"
        fi
    fi
done

echo "one-hour trace ($polls polls of two gates, host pauses stretched):"
record short.trace "--seed 5 --garbage 0.05 --extra-eot 0.1 --split 0.05" \
    "-t 300 -n $polls -r 100 AWR00010 BWR00020"
"$here/stretch_trace.sh" short.trace 3600 > hour.trace
first=$(awk 'NR == 1 { print $2 }' hour.trace)
last=$(awk 'END { print $2 }' hour.trace)
echo "  trace spans $(echo "$first $last" | awk '{ printf "%.1f", substr($2, 2) - substr($1, 2) }') s, $(grep -c ' -> ' hour.trace) frames of the driver"
"$HTSIM" --replay hour.trace --host-plan > plan.txt
sed -n '/^# the INT file/,/^# the host/p' plan.txt | grep -v '^#' > replay.INT
command=$(grep '^htpoll ' plan.txt | head -1 | sed 's/^htpoll --int replay.INT -p PORT //')
start=$(date +%s.%N)
REPLAY_INT=replay.INT replay hour.trace hour-replayed.trace "$command" --replay-tolerance-ms 100
end=$(date +%s.%N)
echo "  replayed in $(echo "$start $end" | awk '{ printf "%.1f", $2 - $1 }') s, htsim --replay exit $REPLAY_STATUS"
sed 's/^/  | /' hour-replayed.trace.report
