#!/usr/bin/env bash
# What a serial device server on 127.0.0.1 adds to a transaction: htpoll
# polls one word N times straight on htsim's pty, then through ser2net and
# socat (raw TCP), then through ser2net and gensiot (RFC 2217), each against
# an htsim of its own, and prints htpoll's time figures for each.
#
#   bench/devserver_latency.sh [BUILD_DIR] [N]
#
# Needs ser2net, socat, gensio-bin and perl. Every wait has a deadline; every
# process started here is ended by its id on the way out.
set -euo pipefail
build=$(cd "${1:-build}" && pwd) count=${2:-300}
htsim=$build/tools/htsim/htsim htpoll=$build/tools/htpoll/htpoll
pids=()
work=$(mktemp -d /tmp/qdl.XXXXXX)
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' TERM INT

# Waits up to 10 s for the condition in "$@".
wait_until() {
    local i
    for ((i = 0; i < 200; i++)); do
        "$@" && return 0
        sleep 0.05
    done
    echo "timed out waiting for: $*" >&2
    exit 1
}
has_line() { [ -s "$1" ]; }
listens() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
    perl -MIO::Socket::INET -e '
        my $s = IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1", LocalPort => 0)
            or die "bind: $!\n";
        print $s->sockport, "\n";'
}

start_sim() { # prints the pty of a new htsim
    "$htsim" --station 01:02 >"$work/sim$1" 2>/dev/null &
    pids+=($!)
    wait_until has_line "$work/sim$1"
}

# start_server NAME ACCEPTER PTY: a ser2net on a free port, in $port.
start_server() {
    port=$(free_port)
    printf '%s\n' "connection: &c" "    accepter: $2,127.0.0.1,$port" \
        "    connector: serialdev,$3,19200e71,local" >"$work/$1.yaml"
    ser2net -n -u -c "$work/$1.yaml" >/dev/null 2>&1 &
    pids+=($!)
    wait_until listens "$port"
}

measure() { # measure WHAT PORT
    (cd "$work" && "$htpoll" -p "$2" -t 300 -l -n "$count" -r 1 AWR00001 2>&1 >/dev/null |
        sed -n "s/^htpoll: .*attempts beyond the first: \([0-9]*\); time /$1: retries \1, /p")
}

printf 'A : 01 02\n' >"$work/QORHT.INT"

start_sim 0
measure "direct pty       " "$(head -n 1 "$work/sim0")"

start_sim 1
start_server raw tcp "$(head -n 1 "$work/sim1")"
socat "pty,link=$work/l1,raw,echo=0" "tcp:127.0.0.1:$port" 2>/dev/null &
pids+=($!)
wait_until test -e "$work/l1"
ln -s "$(readlink "$work/l1")" /tmp/q"$port" # the port name holds 11 characters
measure "ser2net + socat  " /tmp/q"$port"
rm -f /tmp/q"$port"

start_sim 2
start_server rfc 'telnet(rfc2217),tcp' "$(head -n 1 "$work/sim2")"
gensiot -i "pty(link=$work/l2,raw)" "telnet(rfc2217),tcp,127.0.0.1,$port" </dev/null \
    >/dev/null 2>&1 &
pids+=($!)
wait_until test -e "$work/l2"
ln -s "$(readlink "$work/l2")" /tmp/q"$port"
measure "ser2net + gensiot" /tmp/q"$port"
rm -f /tmp/q"$port"
