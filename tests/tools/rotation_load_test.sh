#!/bin/bash
# The trace rotating under load: htpoll writes as fast as it can (no gap, no
# pause, no faults) into a trace that rotates every few transactions while
# htpoll --watch follows it. Every frame is in the files once and whole,
# against htsim's own counts; the watcher counted every frame; each rotated
# file decodes alone and replays alone: the host plan's script drives htpoll
# against htsim --replay of that file, which answers the occupation the
# session began in an earlier file.
#   rotation_load_test.sh HTSIM HTPOLL
set -u
HTSIM=$(realpath "$1") HTPOLL=$(realpath "$2")
source "$(dirname "${BASH_SOURCE[0]}")/watch_common.sh"

printf 'IFG = 0\nA : 01 02\n' > plant.INT
"$HTSIM" --station 01:02 --station 01:03:05 > sim.out 2> sim.err &
sim=$!
pids+=($sim)
wait_for 10 test -s sim.out || fail "htsim did not start"
port=$(head -1 sim.out)
"$HTPOLL" --watch "$PWD/load.trace" --from-start --serve 127.0.0.1:0 > watch.out 2> watch.err &
pids+=($!)
wait_for 10 grep -q 'metrics at /metrics' watch.err || fail "the watcher did not serve"
url=$(sed -n 's|.* at \(http://[^/]*\)/.*|\1|p' watch.err | head -1)

QORHT_TRACE=$PWD/load.trace QORHT_TRACE_MAX=4K QORHT_TRACE_KEEP=99 \
    "$HTPOLL" --int plant.INT -p "$port" -t 100 -n 800 -r 0 AWR00010 > poll.out 2>&1 ||
    fail "htpoll failed: $(tail -1 poll.out)"
kill -TERM $sim
wait $sim 2> /dev/null
received=$(sed -n 's/^htsim: received=\([0-9]*\) served=\([0-9]*\) .*/\1/p' sim.err)
served=$(sed -n 's/^htsim: received=\([0-9]*\) served=\([0-9]*\) .*/\2/p' sim.err)
files=$(ls load.trace.* | wc -l)
[ "$files" -ge 20 ] || fail "only $files rotated files"
[ -e load.trace.99 ] && fail "the rotation dropped files: the run should fit in 99"

# Oldest first: every line whole, each file begins with the open line.
cat $(ls load.trace.* | sort -t. -k3 -n -r) load.trace > all.trace
sent=$(grep -c ' -> ' all.trace)
answers=$(grep -c ' <- ' all.trace)
[ "$sent" = "$received" ] || fail "$sent frames of the driver in the files, htsim received $received"
[ "$answers" = "$served" ] || fail "$answers answers in the files, htsim served $served"
cut_lines=$(grep -E ' (->|<-) ' all.trace | grep -vc '<CR>$')
[ "$cut_lines" = 0 ] || fail "$cut_lines frame lines without their CR"
for file in load.trace.*; do
    head -1 "$file" | grep -q ' == open ' || fail "$file does not begin with the open line"
done

sent_matches() {
    curl -s "$url/metrics" > metrics.txt && [ "$(metric_sum metrics.txt qorht_frames_sent_total)" = "$received" ]
}
wait_for 10 sent_matches ||
    fail "the watcher counted $(metric_sum metrics.txt qorht_frames_sent_total) frames sent, htsim $received"

# Each rotated file decodes alone.
for file in load.trace.*; do
    "$HTPOLL" --decode "$file" > decoded.txt 2>&1 || fail "$file does not decode alone"
done

# Each rotated file replays alone, through the script of its host plan: 0,
# or 3 when only the timing of some frames differed on this busy machine.
replayed=0
for file in load.trace.*; do
    rm -rf plan && mkdir plan
    if ! "$HTSIM" --replay "$file" --host-plan --host-plan-dir plan > plan.txt 2> plan.err; then
        fail "$file: no host plan: $(tail -1 plan.err)"
        continue
    fi
    HTSIM=$HTSIM HTPOLL=$HTPOLL timeout 60 sh plan/replay.sh > replay.out 2>&1
    status=$?
    if [ "$status" = 0 ] || [ "$status" = 3 ]; then
        replayed=$((replayed + 1))
    else
        fail "$file does not replay alone (exit $status): $(grep -m 3 -e divergence -e 'stopped' replay.out)"
    fi
done
[ "$replayed" = "$files" ] || fail "$replayed of $files rotated files replayed alone"

[ "$failures" = 0 ] && echo "ok: rotation under load ($files files, $received frames, each replayed alone)"
exit $((failures > 0))
