#!/bin/bash
# The replay of driver traces, end to end with real processes: htpoll (the
# driver) against htsim --replay on a pseudo-terminal.
#   replay_test.sh HTSIM HTPOLL CASE
# CASE: round-trip, divergence-gate, divergence-gap, host-plan, refused,
# several-opens, other-settings, older-form, signals, malformed, truncated,
# host-closes-at-once, driver-closes-after-nak, sessions, two-ports, paced, or
# corpus:NAME (a trace of tests/replay/corpus.list).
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
# Frames as recorded, timing perhaps not: on a loaded machine a replay may
# end with timing differences (exit status 3), never with a divergence.
expect_matched() { # what actual
    [ "$2" = 0 ] || [ "$2" = 3 ] || fail "$1: exit status $2, expected 0 (or 3, timing alone)"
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

# The longest answer of a trace, from its first byte to its last (the
# "== last byte" after its last line, else that line's own stamp), in ms.
longest_answer_ms() {
    awk '
        function ms(stamp) { return substr(stamp, 2) * 1000 }
        function done() { if (open && end - start > longest) longest = end - start; open = 0 }
        $4 == "->" { done() }
        $4 == "<-" && $5 !~ /^\[time-out/ { if (!open) start = ms($2); open = 1; end = ms($2) }
        $4 == "==" && $5 " " $6 == "last byte" && open { end = ms($2) }
        END { done(); printf "%.1f\n", longest }' "$1"
}

record_all_faults() {
    record orig.trace "$ALL_FAULTS" "$POLL" || fail "recording did not start"
    for fault in drop corrupt garbage split silence late nak busy extra-eot overlong; do
        grep -Eq "faults\.$fault=[1-9]" sim.err || fail "the recording injected no $fault fault"
    done
}

# A replay that ignores a stop signal is killed after 20 s, and then
# fails on its exit status.
start_watchdog() {
    (
        sleep 20 > /dev/null 2>&1 &
        nap=$!
        trap 'kill $nap; exit 0' TERM
        wait $nap
        kill -KILL "$SIM_PID" 2> /dev/null
    ) &
    watchdog=$!
}
kill_watchdog() {
    kill "$watchdog" 2> /dev/null
}

case "$case_name" in
round-trip)
    record_all_faults
    replay orig.trace replayed.trace "$POLL" --replay-tolerance-ms $FRAME_TOLERANCE
    expect_matched "htsim --replay" "$REPLAY_STATUS"
    expect_in replayed.trace.report "replay: ([0-9]+) of \1 recorded frames of the driver matched, 0 divergences"
    # The results and the failure lines again.
    diff <(results orig.trace.result) <(results replayed.trace.result) ||
        fail "htpoll's results differ between the recording and the replay"
    # Frame for frame by direction and bytes, each answer delay as recorded.
    "$HTSIM" --compare orig.trace replayed.trace --replay-tolerance-ms $FRAME_TOLERANCE > compare.txt
    expect_matched "htsim --compare" $?
    cat compare.txt
    # The decoded traces, without their times and the port's name.
    # An answer's last byte is where the chunks it came in fell.
    decoded() { "$HTPOLL" --decode "$1" | grep -Ev '== (open|last byte)' | sed -e 's/^+ *[0-9.]* ms //' -e 's/ [0-9.]* ms after its first byte//'; }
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
    REPLAY_INT=gap.INT replay orig.trace replayed.trace "$POLL" --replay-tolerance-ms $FRAME_TOLERANCE \
        --replay-strict-timing
    expect_status "htsim --replay --replay-strict-timing" "$REPLAY_STATUS" 1
    expect_in replayed.trace.report "timing divergence at trace line [0-9]+: -> .* came [0-9.]+ ms after the line before it, recorded [0-9.]+ ms \(late by"
    # Without it the replay goes on to the end: every frame matches, the
    # host gets every answer, and the summary counts the differences. (A
    # recording without faults: with them the longer gap lets held-back
    # answers in where the recording had none.)
    record clean.trace "--seed 1" "$POLL" || fail "recording did not start"
    REPLAY_INT=gap.INT replay clean.trace lenient.trace "$POLL" --replay-tolerance-ms $FRAME_TOLERANCE
    expect_status "htsim --replay with a timing difference" "$REPLAY_STATUS" 3
    expect_in lenient.trace.report "timing difference at trace line [0-9]+: -> .* \(late by"
    expect_in lenient.trace.report "replay: ([0-9]+) of \1 recorded frames of the driver matched, 0 divergences; [0-9]+ frames timed, [1-9][0-9]* timing difference"
    diff <(results clean.trace.result) <(results lenient.trace.result) ||
        fail "htpoll's results differ after a timing difference"
    ;;
signals)
    # No host ever comes: the replay waits for one, and a stop signal ends
    # it at once with its report. A watchdog kills a replay that ignores
    # the signal, which then fails on its status.
    for signal in TERM INT; do
        start_htsim waiting.out waiting.err --replay "$here/clean-reads.trace" ||
            fail "htsim --replay did not start"
        kill -"$signal" "$SIM_PID"
        start_watchdog
        wait "$SIM_PID"
        expect_status "htsim --replay without a host, SIG$signal" $? 1
        kill_watchdog
        expect_in waiting.err "stopped with 20 recorded frames of the driver left"
        expect_in waiting.err "replay: 0 of 20 recorded frames of the driver matched"
    done
    # A FIFO as the trace, its writer silent: the replay waits in the read.
    mkfifo pipe.trace
    "$HTSIM" --replay pipe.trace > fifo.out 2> fifo.err &
    SIM_PID=$!
    # Opened once the replay opens it for reading.
    exec 3> pipe.trace
    kill -TERM "$SIM_PID"
    start_watchdog
    wait "$SIM_PID"
    expect_status "htsim --replay of a FIFO without its end, SIGTERM" $? 1
    kill_watchdog
    exec 3>&-
    expect_in fifo.err "stopped before serving"
    SIM_PID=
    ;;
malformed)
    # Every bad input is refused with exit status 2 and the line, by the
    # replay, the host plan and --compare in either order; none crashes.
    stamp=2026-12-13T02:07:32.134Z
    printf '%s -> \n' $stamp > empty-frame.trace
    head -c 100 "$here/clean-reads.trace" > cut-stamp.trace
    printf '%s +1.000000 pts/1 -> <ENQ>01<CR>\n%s +1.001000 pts/1 <- <STX>00' $stamp $stamp > cut-frame.trace
    printf '%s +9223372036855.000000 pts/1 -> <ENQ>01<CR>\n' $stamp > overflow.trace
    printf '%s +5.000000 pts/1 -> <ENQ>01<CR>\n%s +4.000000 pts/1 <- <EOT><CR>\n' $stamp $stamp > backwards.trace
    printf '%s +1.000000 pts/1 -> <ENQ>01<CR>\n%s +915151392000.000000 pts/1 <- <EOT><CR>\n' $stamp $stamp > late.trace
    printf '%s +1.000000 pts/1 == open pts/1 19200 7E1 timeout 300 ifg 9223372036854775807 qorht 1\n' $stamp > gap.trace
    : > nothing.trace
    while read -r file reason; do
        "$HTSIM" --replay "$file" > out.txt 2> err.txt
        expect_status "htsim --replay $file" $? 2
        expect_in err.txt "$file: $reason"
        "$HTSIM" --replay "$file" --host-plan > out.txt 2> err.txt
        expect_status "htsim --replay $file --host-plan" $? 2
        for order in "$file $here/clean-reads.trace" "$here/clean-reads.trace $file"; do
            # shellcheck disable=SC2086
            "$HTSIM" --compare $order > out.txt 2>&1
            expect_status "htsim --compare $order" $? 2
            expect_in out.txt "$file: $reason"
        done
    done << 'CASES'
empty-frame.trace line 1: no bytes after the direction
cut-stamp.trace line 2: the trace ends inside a line \(truncated\?\)
cut-frame.trace line 2: the trace ends inside a line \(truncated\?\)
overflow.trace line 1: monotonic stamp "\+9223372036855.000000" not \+seconds.micros
backwards.trace line 2: monotonic stamp runs backwards
late.trace line 2: an answer [0-9.]+ s after the driver's line 1
gap.trace line 1: ifg "9223372036854775807" not a number of milliseconds
nothing.trace line 0: no line of a driver trace in the file
CASES
    ;;
truncated)
    # Cut inside its last line: refused by name, replayed up to the last
    # whole line when asked. The replay's count of frames shows where it
    # ends; no host comes, a stop signal ends it.
    lines=$(wc -l < "$here/faults.trace")
    head -n $((lines - 1)) "$here/faults.trace" > cut.trace
    tail -n 1 "$here/faults.trace" | head -c 40 >> cut.trace
    "$HTSIM" --replay cut.trace > out.txt 2> err.txt
    expect_status "htsim --replay of a cut trace" $? 2
    expect_in err.txt "cut.trace: line $lines: the trace ends inside a line \(truncated\?\)"
    whole=$(head -n $((lines - 1)) "$here/faults.trace" | grep -c ' -> ')
    start_htsim cut.out cut.err --replay cut.trace --replay-truncated ||
        fail "htsim --replay-truncated did not start"
    kill -TERM "$SIM_PID"
    wait "$SIM_PID"
    expect_in cut.err "line $lines: the trace ends inside a line \(truncated\?\); replayed up to the line before it"
    expect_in cut.err "replay of cut.trace: $whole frames of the driver"
    SIM_PID=
    ;;
host-closes-at-once)
    # A host whose last act is a NAK, written right before it closes: the
    # replay reads it before it judges the hang-up. The scripted host has
    # htsim stopped while it writes the NAK and closes, so the NAK and the
    # hang-up are there together at htsim's next look; each replay must
    # count every frame.
    stamp=2026-12-13T02:07:32.134Z
    {
        printf '%s +1.000000 pts/1 == open pts/1 19200 7E1 timeout 300 ifg 10 qorht 1\n' $stamp
        printf '%s +1.010000 pts/1 -> <ENQ>01<CR>\n' $stamp
        printf '%s +1.011000 pts/1 <- <STX>0<CR>\n' $stamp
        printf '%s +1.021000 pts/1 -> <NAK>0FF<CR>\n' $stamp
    } > nak.trace
    for run in $(seq 20); do
        start_htsim nak.out nak.err --replay nak.trace || fail "htsim --replay did not start"
        python3 "$here/nak_and_close.py" "$SIM_PORT" "$SIM_PID" ||
            fail "run $run: the scripted host failed"
        wait "$SIM_PID"
        status=$?
        # 3: the scripted host's turnaround may be off the recorded 10 ms.
        [ "$status" = 0 ] || [ "$status" = 3 ] || {
            fail "run $run: exit status $status"
            sed 's/^/  | /' nak.err
        }
        expect_in nak.err "replay: 2 of 2 recorded frames of the driver matched"
    done
    SIM_PID=
    ;;
driver-closes-after-nak)
    # The driver's last act is a NAK (every answer damaged, the last one
    # whole but wrong), and it closes the port right after it. The replay
    # must get that NAK: a close that flushed the port's output took it
    # back on a pseudo-terminal in one replay of four to six, so 20 replays
    # show it (the serial layer's own test shows it every time).
    record orig.trace "--seed 10 --corrupt 1" "-t 300 AWR00010" || fail "recording did not start"
    tail -1 orig.trace | grep -q ' -> <NAK>0FF<CR>$' ||
        { fail "the recording does not end with the driver's NAK"; tail -3 orig.trace; }
    frames=$(grep -c ' -> ' orig.trace)
    for run in $(seq 20); do
        replay orig.trace replayed.trace "-t 300 AWR00010"
        [ "$REPLAY_STATUS" = 0 ] || [ "$REPLAY_STATUS" = 3 ] || {
            fail "run $run: exit status $REPLAY_STATUS"
            sed 's/^/  | /' replayed.trace.report
        }
        expect_in replayed.trace.report "replay: $frames of $frames recorded frames of the driver matched"
    done
    ;;
sessions)
    # Six runs of the host in one trace: planned one by one with the same
    # station letters, replayed session by session by the plan's script.
    "$HTSIM" --replay "$here/sessions.trace" --host-plan --host-plan-dir . > plan.txt 2> plan.err
    expect_status "htsim --host-plan-dir" $? 0
    [ "$(grep -c '^# session [1-6] of 6 ' plan.txt)" = 6 ] || fail "the plan has not six sessions"
    [ "$(grep -c '^htpoll --int replay.INT -p PORT ' plan.txt)" = 6 ] ||
        fail "the plan has not one htpoll run a session"
    expect_in replay.INT '^A : 01 02$'
    expect_in replay.INT '^B : 01 03 05$'
    expect_in plan.txt '^htpoll --int replay.INT -p PORT -t 300 -b 19200 BWR00020$'
    HTSIM=$HTSIM HTPOLL=$HTPOLL timeout 250 sh ./replay.sh > script.txt 2>&1
    status=$?
    [ "$status" = 0 ] || [ "$status" = 3 ] ||
        { fail "replay.sh: exit status $status"; sed 's/^/  | /' script.txt; }
    [ "$(grep -Ec '^session [1-6]: htsim exit [03]$' script.txt)" = 6 ] ||
        { fail "not every session replayed"; sed 's/^/  | /' script.txt; }
    "$HTSIM" --replay "$here/sessions.trace" --replay-session 7 > out.txt 2> err.txt
    expect_status "--replay-session 7" $? 2
    expect_in err.txt "--replay-session 7: the trace has 6 sessions"
    ;;
two-ports)
    # Two instances shared the trace file: refused without a port, and
    # with one named, its lines replay alone.
    port=$(awk '/ == open /{ print $3; exit }' "$here/two-ports.trace")
    "$HTSIM" --replay "$here/two-ports.trace" > out.txt 2> err.txt
    expect_status "htsim --replay of two ports" $? 2
    expect_in err.txt "the trace holds 2 ports \(.*$port.*\); replay one with --replay-port NAME"
    "$HTSIM" --replay "$here/two-ports.trace" --host-plan > out.txt 2> err.txt
    expect_status "htsim --host-plan of two ports" $? 2
    expect_in err.txt "the trace holds 2 ports"
    "$HTSIM" --replay "$here/two-ports.trace" --replay-port "$port" --host-plan > plan.txt
    expect_status "htsim --host-plan --replay-port $port" $? 0
    pollOptions=$(grep '^htpoll ' plan.txt | head -1 | sed 's/^htpoll --int replay.INT -p PORT //')
    replay "$here/two-ports.trace" replayed.trace "$pollOptions" --replay-port "$port" \
        --replay-tolerance-ms $FRAME_TOLERANCE
    [ "$REPLAY_STATUS" = 0 ] || [ "$REPLAY_STATUS" = 3 ] || {
        fail "the replay of port $port: exit status $REPLAY_STATUS"
        sed 's/^/  | /' replayed.trace.report
    }
    ;;
paced)
    # htsim paced at 19200 baud sends the 120 words' response a character at
    # a time, over about 257 ms; the trace gives each answer its last byte.
    # The replay writes each answer as it came, and at the default tolerance
    # every frame of the driver is on time. The driver's line at 9600 baud
    # gathers the whole response into one line: the open line's speed says
    # nothing of the pace.
    for baud in 19200 9600; do
        pollOptions="-t 300 -b $baud -c 120 AWR00100"
        record paced.trace "--seed 1 --baud 19200" "$pollOptions" || fail "recording did not start"
        grep -q ' == last byte$' paced.trace || fail "$baud: no answer's last byte in the recording"
        replay paced.trace replayed.trace "$pollOptions"
        expect_status "$baud: htsim --replay of a paced trace" "$REPLAY_STATUS" 0
        [ "$REPLAY_STATUS" = 0 ] || sed 's/^/  | /' replayed.trace.report
        # The longest answer, from its first byte to its last, in both (an
        # answer written at once would take a few ms, or as long as its
        # recorded lines before the last).
        recorded=$(longest_answer_ms paced.trace)
        replayed=$(longest_answer_ms replayed.trace)
        awk -v a="$recorded" -v b="$replayed" -v most=$FRAME_TOLERANCE \
            'BEGIN { exit !(a > 200 && b - a < most && a - b < most) }' ||
            fail "$baud: the longest answer took $replayed ms in the replay, $recorded ms recorded"
    done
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
    expect_matched "replay of the host plan" "$REPLAY_STATUS"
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
    expect_matched "htsim --replay of two runs" $?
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
    expect_matched "htsim --replay at another speed" "$REPLAY_STATUS"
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
    expect_matched "htsim --replay of $name.trace" "$REPLAY_STATUS"
    [ "$REPLAY_STATUS" = 0 ] || sed 's/^/  | /' replayed.trace.report
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
[ "$failures" = 0 ] && echo "ok: $case_name"
exit $((failures > 0))
