#!/usr/bin/env bash
# The driver through a serial device server on 127.0.0.1: htsim on a
# pseudo-terminal, ser2net serving that pty on a loopback TCP port, and a
# client that makes the TCP connection a local pty again under a short link,
# which htpoll opens as its port:
#
#   htpoll -> /tmp/qNNNNN -> client -> TCP 127.0.0.1 -> ser2net -> pty -> htsim
#
# MODE raw: ser2net passes the bytes as they are and socat is the client.
# MODE rfc2217: ser2net speaks telnet with the serial-port option and
# gensiot, which speaks it too, is the client.
#
# A block write and a read-back go through the chain, checked in the
# controller's memory over htsim's control socket; then a polling htpoll
# loses the TCP link (the client is killed), says so, reports "port gone",
# regains the line once the client runs again under the same link name and
# reads the written values again.
#
#   run_devserver_test.sh MODE WORK_DIR HTSIM HTPOLL
#
# Exit status 0 when everything passed, 77 (skipped) when ser2net or the
# client is missing, 1 otherwise. Every wait has a deadline, and every
# process started here is ended by its id on the way out.
set -euo pipefail

[ $# -eq 4 ] || { echo "usage: $0 raw|rfc2217 WORK_DIR HTSIM HTPOLL" >&2; exit 2; }
mode=$1 work=$2 htsim=$3 htpoll=$4
case $mode in
raw | rfc2217) ;;
*) echo "unknown mode '$mode'" >&2; exit 2 ;;
esac

# Deadlines in seconds. Everything here is local, but the machine may be
# loaded by parallel builds.
readonly START_DEADLINE=10 RUN_DEADLINE=20 POLL_DEADLINE=20 STOP_DEADLINE=5
# htpoll's reply time-out in ms: loopback adds a few ms per frame.
readonly TIMEOUT_MS=300

sim_pid="" server_pid="" client_pid="" poll_pid="" link="" tmp=""

skip() {
    echo "SKIP: $*"
    exit 77
}

show() {
    local file
    for file in "$@"; do
        [ -f "$file" ] || continue
        echo "--- $(basename "$file") ---"
        tail -n 60 "$file"
    done
}

fail() {
    echo "FAIL: $*"
    show "$work/htpoll.out" "$work/htpoll.err" "$work/ser2net.log" "$work/client.log" \
        "$work/htsim.err"
    exit 1
}

# Ends PID with SIGTERM and waits for it, with SIGKILL after STOP_DEADLINE.
stop_pid() {
    local pid=$1 signal=${2:-TERM} i
    [ -n "$pid" ] || return 0
    kill "-$signal" "$pid" 2>/dev/null || return 0
    for ((i = 0; i < STOP_DEADLINE * 20; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    # Only what this script started, by process id.
    stop_pid "$poll_pid"
    stop_pid "$client_pid"
    stop_pid "$server_pid"
    stop_pid "$sim_pid"
    # The link is removed only while it is one of ours.
    [ -z "$link" ] || [ ! -L "$link" ] || [[ $(readlink "$link") != /dev/pts/* ]] ||
        rm -f "$link"
    [ -z "$tmp" ] || rm -rf "$tmp"
}
trap cleanup EXIT
# Ended by ctest's time limit: still clean up.
trap 'exit 1' TERM INT

now_ns() { date +%s%N; }

# Waits until FILE has a line matching the extended regular expression after
# its first SKIP lines, PID is gone, or SECONDS passed.
wait_for_line() {
    local file=$1 pattern=$2 seconds=$3 pid=$4 skip_lines=${5:-0}
    local deadline=$(($(now_ns) + seconds * 1000000000))
    while [ "$(now_ns)" -lt "$deadline" ]; do
        tail -n "+$((skip_lines + 1))" "$file" 2>/dev/null | grep -q -E -- "$pattern" && return 0
        kill -0 "$pid" 2>/dev/null || {
            tail -n "+$((skip_lines + 1))" "$file" 2>/dev/null | grep -q -E -- "$pattern"
            return
        }
        sleep 0.05
    done
    return 1
}

# Waits until PATH is a symbolic link to a pty, PID gone or SECONDS passed.
wait_for_link() {
    local path=$1 seconds=$2 pid=$3
    local deadline=$(($(now_ns) + seconds * 1000000000))
    while [ "$(now_ns)" -lt "$deadline" ]; do
        [ -L "$path" ] && [ -e "$path" ] && return 0
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}

# The inodes of the sockets that PID holds.
socket_inodes() {
    local fd
    for fd in /proc/"$1"/fd/*; do
        fd=$(readlink "$fd" 2>/dev/null) || continue
        [[ $fd == socket:\[*\] ]] && echo "${fd:8:-1}"
    done
}

# Waits until PID listens on 127.0.0.1:PORT (ser2net keeps running when it
# cannot bind, so its being alive says nothing), PID gone or SECONDS passed.
wait_for_listener() {
    local pid=$1 port=$2 seconds=$3 inode
    local address
    address=$(printf '0100007F:%04X' "$port")
    local deadline=$(($(now_ns) + seconds * 1000000000))
    while [ "$(now_ns)" -lt "$deadline" ]; do
        kill -0 "$pid" 2>/dev/null || return 1
        # Listening sockets (state 0A) on that address, by inode.
        for inode in $(awk -v a="$address" '$2 == a && $4 == "0A" { print $10 }' /proc/net/tcp); do
            socket_inodes "$pid" | grep -q -x -- "$inode" && return 0
        done
        sleep 0.05
    done
    return 1
}

# A port on 127.0.0.1 that the kernel lets us bind now.
free_port() {
    perl -MIO::Socket::INET -e '
        my $s = IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1", LocalPort => 0)
            or die "bind: $!\n";
        print $s->sockport, "\n";'
}

# --- what the test needs on this machine -------------------------------------
missing=()
command -v ser2net >/dev/null || [ -x /usr/sbin/ser2net ] || missing+=(ser2net)
ser2net=$(command -v ser2net || echo /usr/sbin/ser2net)
if [ "$mode" = raw ]; then
    command -v socat >/dev/null || missing+=(socat)
else
    command -v gensiot >/dev/null || missing+=(gensio-bin)
fi
[ ${#missing[@]} -eq 0 ] ||
    skip "install the Debian packages ${missing[*]} (tools/install-deps.sh does)"
command -v perl >/dev/null || skip "perl (Debian's perl-base) is needed to find a free port"
for file in "$htsim" "$htpoll"; do
    [ -x "$file" ] || fail "$file is not built"
done

rm -rf "$work"
mkdir -p "$work"
# htsim's control socket in a short directory: a socket path holds 107 bytes.
tmp=$(mktemp -d /tmp/qds.XXXXXX)
control=$tmp/ctl

# --- the controller on a pty ----------------------------------------------------
"$htsim" --station 01:02 --control "$control" >"$work/htsim.out" 2>"$work/htsim.err" &
sim_pid=$!
wait_for_line "$work/htsim.out" '^/dev/' "$START_DEADLINE" "$sim_pid" ||
    fail "htsim printed no pty"
sim_pty=$(head -n 1 "$work/htsim.out")

# --- the device server ----------------------------------------------------------
if [ "$mode" = raw ]; then
    accepter=tcp
else
    accepter='telnet(rfc2217),tcp'
fi
# The line settings are those of the controller: 19200 baud, 7 data bits,
# even parity, 1 stop bit. "local" ignores the modem lines, which a pty lacks.
port=""
for attempt in 1 2 3; do
    candidate=$(free_port) || fail "no free port on 127.0.0.1"
    cat >"$work/ser2net.yaml" <<EOF
%YAML 1.1
---
connection: &controller
    accepter: $accepter,127.0.0.1,$candidate
    enable: on
    options:
      kickolduser: true
    connector: serialdev,$sim_pty,19200e71,local
EOF
    # -n: in the foreground, so that its id is ours; -u: no UUCP lock files.
    "$ser2net" -n -u -c "$work/ser2net.yaml" >"$work/ser2net.log" 2>&1 &
    server_pid=$!
    if wait_for_listener "$server_pid" "$candidate" "$START_DEADLINE"; then
        port=$candidate
        break
    fi
    echo "ser2net did not listen on 127.0.0.1:$candidate (attempt $attempt)"
    stop_pid "$server_pid"
    server_pid=""
done
[ -n "$port" ] || fail "ser2net listened on no port"

# --- the client: the TCP connection as a local pty ------------------------------
# The driver's port name holds 11 characters: /tmp/q and five digits.
for ((n = 0; n < 20; n++)); do
    link=$(printf '/tmp/q%05d' $(((port + n) % 100000)))
    [ -e "$link" ] || [ -L "$link" ] || break
    link=""
done
[ -n "$link" ] || fail "no free link name in /tmp"

start_client() {
    # A link left by the client before is ours: the new one must not be
    # mistaken for it.
    [ ! -L "$link" ] || rm -f "$link"
    if [ "$mode" = raw ]; then
        socat "pty,link=$link,rawer" "tcp:127.0.0.1:$port" >>"$work/client.log" 2>&1 &
    else
        gensiot -i "pty(link=$link,forcelink,raw)" "telnet(rfc2217),tcp,127.0.0.1,$port" \
            </dev/null >>"$work/client.log" 2>&1 &
    fi
    client_pid=$!
    wait_for_link "$link" "$START_DEADLINE" "$client_pid" || fail "the client made no $link"
    echo "client $client_pid: $link -> $(readlink "$link") -> 127.0.0.1:$port -> $sim_pty"
}
start_client

# --- a write and a read through the chain ---------------------------------------
mkdir -p "$work/run"
printf 'A : 01 02\n' >"$work/run/QORHT.INT"
run_htpoll() {
    (cd "$work/run" && timeout "$RUN_DEADLINE" "$htpoll" -p "$link" -t "$TIMEOUT_MS" "$@")
}
out=$(run_htpoll AWR00001 4660 43981 2>"$work/htpoll.err") ||
    fail "the write through the chain failed: $out"
[ "$out" = "$(printf 'AWR00001         4660  0x1234      written\nAWR00002        43981  0xABCD      written')" ] ||
    fail "the write printed: $out"
stored=$("$htsim" ctl "$control" get WR0001 2) || fail "htsim ctl get failed"
[ "$stored" = "1234 ABCD" ] || fail "the controller holds '$stored' instead of '1234 ABCD'"

# gensiot ends when the last program closes its pty; a supervisor starts it
# again (see docs/deployment-linux.md). socat stays.
if [ "$mode" = rfc2217 ]; then
    wait "$client_pid" 2>/dev/null || true
    client_pid=""
    start_client
fi
kill -0 "$client_pid" 2>/dev/null || fail "the client ended when htpoll closed the port"

# --- polling, the link dropped once ---------------------------------------------
(cd "$work/run" && exec "$htpoll" -p "$link" -t "$TIMEOUT_MS" -v -l -r 100 -n 600 -c 2 \
    AWR00001 >"$work/htpoll.out" 2>"$work/htpoll.err") &
poll_pid=$!
readonly VALUES='^AWR00001 +4660 +0x1234$'
wait_for_line "$work/htpoll.out" '^-- poll 3 ' "$POLL_DEADLINE" "$poll_pid" ||
    fail "htpoll did not reach its third poll"
grep -q -E "$VALUES" "$work/htpoll.out" || fail "htpoll read other values"
grep -q -E 'failed' "$work/htpoll.out" && fail "a poll failed before the link was dropped"

stop_pid "$client_pid"
client_pid=""
echo "client killed: the TCP link is down"
wait_for_line "$work/htpoll.err" "^htpoll: line lost at .*: port gone: $link is (missing|another device now)$" \
    "$POLL_DEADLINE" "$poll_pid" || fail "htpoll did not say that it lost the line"
wait_for_line "$work/htpoll.out" "^AWR00001 +failed: port gone \\($link\\)$" "$POLL_DEADLINE" \
    "$poll_pid" || fail "htpoll did not report the polls as port gone"

start_client
lines_before=$(wc -l <"$work/htpoll.out")
wait_for_line "$work/htpoll.err" "^htpoll: line regained at .*: $link reopened \\(ReOpenCom\\)$" \
    "$POLL_DEADLINE" "$poll_pid" || fail "htpoll did not regain the line"
wait_for_line "$work/htpoll.out" "$VALUES" "$POLL_DEADLINE" "$poll_pid" "$lines_before" ||
    fail "no values read after the line came back"
lost=$(grep -c '^htpoll: line lost at ' "$work/htpoll.err" || true)
regained=$(grep -c '^htpoll: line regained at ' "$work/htpoll.err" || true)
[ "$lost" -eq 1 ] && [ "$regained" -eq 1 ] ||
    fail "lost the line $lost times and regained it $regained times instead of once each"

# The first Ctrl-C ends the loop after its transaction, with the summary.
kill -INT "$poll_pid"
status=0
wait_for_line "$work/htpoll.err" '^htpoll: [0-9]+ succeeded' "$STOP_DEADLINE" "$poll_pid" ||
    fail "htpoll gave no summary after Ctrl-C"
wait "$poll_pid" || status=$?
poll_pid=""
grep -E '^htpoll: [0-9]+ succeeded' "$work/htpoll.err"
# A loop stopped by Ctrl-C says so in its status, whatever failed before.
[ "$status" -eq 130 ] || fail "htpoll exited with $status instead of 130"
echo "PASS: $mode device server on 127.0.0.1:$port, link dropped and regained"
