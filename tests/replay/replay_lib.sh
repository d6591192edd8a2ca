# Recording a driver trace against htsim, and replaying it, for the replay
# tests and `make replay-corpus`. Needs HTSIM and HTPOLL set; works in the
# current directory.

# The INT file of every recording: a station without and one with an office.
write_int() {
    printf 'A : 01 02\nB : 01 03 05\n' > "${1:-plant.INT}"
}

# start_htsim OUT ERR ARGS...: starts htsim, waits for its port; sets
# SIM_PID and SIM_PORT.
start_htsim() {
    local out=$1 err=$2
    shift 2
    rm -f "$out"
    "$HTSIM" "$@" > "$out" 2> "$err" &
    SIM_PID=$!
    for _ in $(seq 200); do
        [ -s "$out" ] && break
        sleep 0.05
    done
    SIM_PORT=$(head -1 "$out")
    [ -n "$SIM_PORT" ]
}

# record TRACE "HTSIM OPTIONS" "HTPOLL OPTIONS": the trace of htpoll against
# htsim with faults; htpoll's output in TRACE.result.
record() {
    local trace=$1 simOptions=$2 pollOptions=$3
    write_int plant.INT
    rm -f "$trace"
    # shellcheck disable=SC2086
    start_htsim sim.out sim.err --station 01:02 --station 01:03:05 $simOptions || return 1
    # shellcheck disable=SC2086
    QORHT_TRACE=$PWD/$trace "$HTPOLL" --int plant.INT -p "$SIM_PORT" $pollOptions \
        > "$trace.result" 2>&1
    kill "$SIM_PID"
    wait "$SIM_PID" 2> /dev/null
    return 0
}

# replay TRACE REPLAYED "HTPOLL OPTIONS" [HTSIM OPTIONS...]: htpoll against
# htsim --replay TRACE, traced into REPLAYED. Sets REPLAY_STATUS (htsim's
# exit status); htsim's report in REPLAYED.report, htpoll's output in
# REPLAYED.result.
replay() {
    local trace=$1 replayed=$2 pollOptions=$3
    shift 3
    write_int plant.INT
    rm -f "$replayed"
    start_htsim replay.out "$replayed.report" --replay "$trace" "$@" || return 1
    # shellcheck disable=SC2086
    QORHT_TRACE=$PWD/$replayed timeout 120 "$HTPOLL" --int "${REPLAY_INT:-plant.INT}" \
        -p "$SIM_PORT" $pollOptions > "$replayed.result" 2>&1 &
    local host=$!
    wait "$SIM_PID"
    REPLAY_STATUS=$?
    # A replay that stopped at a divergence ends before its host, whose
    # driver would open the port's name again once it is back: by then
    # another program's pty may bear it.
    if grep -q 'divergence at trace line' "$replayed.report" &&
        ! grep -q 'answering from memory from here on' "$replayed.report"; then
        kill "$host" 2> /dev/null
    fi
    wait "$host"
    return 0
}

# What htpoll printed, without times, ports and handles: the results and the
# failure lines that a replay must give again.
results() {
    sed -e 's/[0-9][0-9.]* ms//g' -e 's/at [0-9T:.Z-]*//' -e 's|pts/[0-9]*||g' \
        -e 's/file handle [0-9]*//' -e 's/ [0-9.]*%//g' "$1"
}

# record_sessions TRACE: six runs of htpoll append to one trace, each its
# own session (an open of the port), with other gates and stations.
record_sessions() {
    local trace=$1 run
    write_int plant.INT
    rm -f "$trace"
    start_htsim sim.out sim.err --station 01:02 --station 01:03:05 --seed 5 --garbage 0.1 \
        --extra-eot 0.2 || return 1
    for run in "AWR00010" "BWR00020" "-n 2 -r 0 AWR00010 BWR00020" "BWR00030" "-c 3 AWR00100" \
        "AWR00011"; do
        # shellcheck disable=SC2086
        QORHT_TRACE=$PWD/$trace "$HTPOLL" --int plant.INT -p "$SIM_PORT" -t 300 $run \
            >> "$trace.result" 2>&1
    done
    kill "$SIM_PID"
    wait "$SIM_PID" 2> /dev/null
    return 0
}

# record_two_ports TRACE: two instances of the driver share one trace file,
# each polling its own htsim at the same time.
record_two_ports() {
    local trace=$1 first second firstPid firstPort
    write_int plant.INT
    rm -f "$trace"
    start_htsim first.out first.err --station 01:02 --station 01:03:05 --seed 8 --garbage 0.1 ||
        return 1
    first=$SIM_PID
    firstPort=$SIM_PORT
    start_htsim second.out second.err --station 01:02 --station 01:03:05 --seed 9 --nak 0.1 ||
        return 1
    second=$SIM_PID
    QORHT_TRACE=$PWD/$trace "$HTPOLL" --int plant.INT -p "$firstPort" -t 300 -n 3 -r 20 \
        AWR00010 BWR00020 > "$trace.first" 2>&1 &
    firstPid=$!
    QORHT_TRACE=$PWD/$trace "$HTPOLL" --int plant.INT -p "$SIM_PORT" -t 300 -n 3 -r 20 \
        BWR00020 AWR00010 > "$trace.second" 2>&1
    wait "$firstPid"
    kill "$first" "$second"
    wait "$first" "$second" 2> /dev/null
    return 0
}
