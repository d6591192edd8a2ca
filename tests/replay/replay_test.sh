#!/bin/bash
# The replay of driver traces, end to end with real processes: htpoll (the
# driver) against htsim --replay on a pseudo-terminal.
#   replay_test.sh HTSIM HTPOLL CASE
# CASE: round-trip, divergence-gate, divergence-gap, host-plan, refused,
# or corpus:NAME (a trace of tests/replay/corpus.list).
set -u
here=$(cd "$(dirname "$0")" && pwd)
HTSIM=$(realpath "$1") HTPOLL=$(realpath "$2")
export HTSIM HTPOLL
REPLAY_STATUS=none
case_name=$3
# shellcheck source=tests/replay/replay_lib.sh
. "$here/replay_lib.sh"
work=$(mktemp -d)
trap '[ -n "${SIM_PID:-}" ] && kill "$SIM_PID" 2> /dev/null; rm -rf "$work"' EXIT
cd "$work" || exit 1

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
expect_status() { # what actual expected
    [ "$2" = "$3" ] || fail "$1: exit status $2, expected $3"
}
expect_in() { # file regex
    grep -Eq -- "$2" "$1" || { fail "$1 lacks /$2/"; sed 's/^/  | /' "$1"; }
}

# Every fault of htsim at once, with a seed whose run injects each of them.
ALL_FAULTS="--seed 14 --drop 0.06 --corrupt 0.06 --garbage 0.12 --split 0.12 --silence 0.08
    --late 0.08 --nak 0.08 --busy 0.06 --extra-eot 0.15 --overlong 0.06"
POLL="-t 300 -n 3 -r 100 AWR00010 BWR00020"
# The driver's frames and the answers may be late by this much on a loaded
# machine; a gap of another length is far beyond it. The answer delays'
# real spread (a few ms) is measured by bench/replay_bench.sh.
FRAME_TOLERANCE=100

record_all_faults() {
    record orig.trace "$ALL_FAULTS" "$POLL" || fail "recording did not start"
    for fault in drop corrupt garbage split silence late nak busy extra-eot overlong; do
        grep -Eq "faults\.$fault=[1-9]" sim.err || fail "the recording injected no $fault fault"
    done
}

case "$case_name" in
round-trip)
    record_all_faults
    replay orig.trace replayed.trace "$POLL" --replay-tolerance-ms $FRAME_TOLERANCE
    expect_status "htsim --replay" "$REPLAY_STATUS" 0
    expect_in replayed.trace.report "replay: ([0-9]+) of \1 recorded frames of the driver matched, 0 divergences"
    # The results and the failure lines again.
    diff <(results orig.trace.result) <(results replayed.trace.result) ||
        fail "htpoll's results differ between the recording and the replay"
    # Frame for frame by direction and bytes, each answer delay as recorded.
    "$HTSIM" --compare orig.trace replayed.trace --replay-tolerance-ms $FRAME_TOLERANCE > compare.txt
    expect_status "htsim --compare" $? 0
    cat compare.txt
    # The decoded traces, without their times and the port's name.
    decoded() { "$HTPOLL" --decode "$1" | grep -v '== open' | sed -e 's/^+ *[0-9.]* ms //' -e 's/ [0-9.]* ms after its first byte//'; }
    if ! diff <(decoded orig.trace) <(decoded replayed.trace) > decoded.diff; then
        # A frame the trace split at a pause may split elsewhere: only its
        # lines may differ, and --compare above has the bytes equal.
        grep -Eq '^[<>] .*(noise|incomplete)' decoded.diff || fail "decoded traces differ"
    fi
    ;;
divergence-gate)
    record_all_faults
    replay orig.trace replayed.trace "-t 300 -n 3 -r 100 AWR00011 BWR00020"
    expect_status "htsim --replay" "$REPLAY_STATUS" 1
    # The first read telegram of AWR00010 in the recording.
    line=$(grep -n ' -> <STX>0010200000A0A000010' orig.trace | head -1 | cut -d: -f1)
    line=${line:-$(grep -n ' -> <STX>001020000400A000010' orig.trace | head -1 | cut -d: -f1)}
    expect_in replayed.trace.report "divergence at trace line $line\$"
    expect_in replayed.trace.report "expected -> telegram loop 01 unit 02, read WR address 000010 count 1"
    expect_in replayed.trace.report "received -> telegram loop 01 unit 02, read WR address 000011 count 1"
    # Going on from memory: the host's reads succeed, the replay still fails.
    replay orig.trace continued.trace "-t 300 -n 3 -r 100 AWR00011 BWR00020" --replay-continue
    expect_status "htsim --replay --replay-continue" "$REPLAY_STATUS" 1
    expect_in continued.trace.report "answering from memory from here on"
    [ "$(grep -c '^AWR00011 .* 0x0000$' continued.trace.result)" = 3 ] ||
        { fail "the reads from memory did not all succeed"; cat continued.trace.result; }
    ;;
divergence-gap)
    record_all_faults
    printf 'IFG = 300\nA : 01 02\nB : 01 03 05\n' > gap.INT
    REPLAY_INT=gap.INT replay orig.trace replayed.trace "$POLL" --replay-tolerance-ms $FRAME_TOLERANCE
    expect_status "htsim --replay" "$REPLAY_STATUS" 1
    expect_in replayed.trace.report "timing divergence at trace line [0-9]+: -> .* came [0-9.]+ ms after the line before it, recorded [0-9.]+ ms \(late by"
    ;;
host-plan)
    record orig.trace "--seed 2 --garbage 0.1 --extra-eot 0.2" "$POLL" || fail "recording did not start"
    "$HTSIM" --replay orig.trace --host-plan > plan.txt
    expect_status "htsim --host-plan" $? 0
    expect_in plan.txt '^IFG = 10$'
    expect_in plan.txt '^A : 01 02$'
    expect_in plan.txt '^B : 01 03 05$'
    expect_in plan.txt '^htpoll --int replay.INT -p PORT -t 300 -b 19200 -n 3 -r 0 AWR00010 BWR00020$'
    # The plan replays the trace without the recorded host pauses.
    sed -n '/^# the INT file/,/^# the host/p' plan.txt | grep -v '^#' > replay.INT
    REPLAY_INT=replay.INT replay orig.trace replayed.trace "-t 300 -b 19200 -n 3 -r 0 AWR00010 BWR00020" \
        --replay-tolerance-ms $FRAME_TOLERANCE
    expect_status "replay of the host plan" "$REPLAY_STATUS" 0
    ;;
several-opens)
    # Two runs of the host append to one trace; the replay serves both, and
    # a host that stops after the first leaves the second run's frames.
    write_int plant.INT
    start_htsim sim.out sim.err --station 01:02 --station 01:03:05 --seed 4 --garbage 0.2 ||
        fail "htsim did not start"
    for gate in AWR00010 BWR00020; do
        QORHT_TRACE=$PWD/two.trace "$HTPOLL" --int plant.INT -p "$SIM_PORT" -t 300 $gate > /dev/null 2>&1
    done
    kill "$SIM_PID"
    wait "$SIM_PID"
    [ "$(grep -c ' == open ' two.trace)" = 2 ] || fail "the recording has not two opens"
    start_htsim replay.out report.txt --replay two.trace || fail "htsim --replay did not start"
    for gate in AWR00010 BWR00020; do
        QORHT_TRACE=$PWD/replayed.trace timeout 60 "$HTPOLL" --int plant.INT -p "$SIM_PORT" -t 300 $gate > /dev/null 2>&1
    done
    wait "$SIM_PID"
    expect_status "htsim --replay of two runs" $? 0
    # The frames of the second run: from the second open on.
    left=$(awk '/ == open /{ opens++ } opens == 2 && / -> /{ n++ } END { print n }' two.trace)
    start_htsim stopped.out stopped.txt --replay two.trace || fail "htsim --replay did not start"
    QORHT_TRACE=$PWD/first.trace timeout 60 "$HTPOLL" --int plant.INT -p "$SIM_PORT" -t 300 AWR00010 > /dev/null 2>&1
    kill -TERM "$SIM_PID"
    wait "$SIM_PID"
    expect_status "htsim --replay stopped after one run" $? 1
    expect_in stopped.txt "stopped with $left recorded frames of the driver left"
    ;;
other-settings)
    # A trace recorded at another speed replays, and the replay says so.
    record orig.trace "--seed 1" "-t 300 -b 9600 AWR00010" || fail "recording did not start"
    replay orig.trace replayed.trace "-t 300 -b 19200 AWR00010" --replay-tolerance-ms $FRAME_TOLERANCE
    expect_status "htsim --replay at another speed" "$REPLAY_STATUS" 0
    expect_in replayed.trace.report "recorded at 9600 baud, the driver runs the line at 19200 baud"
    ;;
older-form)
    # A trace of the older form (UTC stamps alone, no attempts, purges or
    # times of the time-outs) replays too, without timing comparisons.
    entry=$(grep -v '^#' "$here/corpus.list" | grep "^faults *|")
    pollOptions=$(echo "$entry" | cut -d'|' -f3)
    sed -E -e '/ == (attempt|purge) /d' -e 's/^([^ ]+) \+[0-9.]+ [^ ]+ /\1 /' \
        -e 's/ \[time-out \+[0-9.]+\]$/ [time-out]/' -e 's/ timeout [0-9]+ ifg [0-9]+ / /' \
        "$here/faults.trace" > older.trace
    grep -q ' == open pts/[0-9]* 19200 7E1 qorht ' older.trace || fail "no older open line"
    replay older.trace replayed.trace "$pollOptions"
    expect_status "htsim --replay of the older form" "$REPLAY_STATUS" 0
    expect_in replayed.trace.report "older trace: timing not compared"
    ;;
refused)
    printf '%12.3f ms %-4s %s\n' 1.5 in '<ENQ>01<CR>' > htsim.log
    "$HTSIM" --replay htsim.log > out.txt 2> err.txt
    expect_status "an htsim log" $? 2
    expect_in err.txt 'htsim.log: line 1: an htsim --trace log, not a driver trace'
    printf '2026-12-12T18:04:05.123Z +5.000000 pts/1 -> <ENQ>01<CR>\nnot a trace line\n' > bad.trace
    "$HTSIM" --replay bad.trace > out.txt 2> err.txt
    expect_status "a bad line" $? 2
    expect_in err.txt 'bad.trace: line 2: no UTC time stamp'
    ;;
corpus:*)
    name=${case_name#corpus:}
    entry=$(grep -v '^#' "$here/corpus.list" | grep "^$name *|")
    pollOptions=$(echo "$entry" | cut -d'|' -f3)
    cp "$here/$name.trace" orig.trace
    replay orig.trace replayed.trace "$pollOptions" --replay-tolerance-ms $FRAME_TOLERANCE
    expect_status "htsim --replay of $name.trace" "$REPLAY_STATUS" 0
    [ "$REPLAY_STATUS" = 0 ] || sed 's/^/  | /' replayed.trace.report
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
[ "$failures" = 0 ] && echo "ok: $case_name"
exit $((failures > 0))
