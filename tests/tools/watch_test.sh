#!/bin/bash
# htpoll --watch end to end: htpoll drives htsim (with faults) and writes a
# rotating trace; a second htpoll follows it with --watch, never touching
# the port, and serves its line health. The counts it serves on /metrics
# match htsim's own once the traffic has stopped; the text passes
# `promtool check metrics`; the console's access rules hold for /metrics.
#   watch_test.sh HTSIM HTPOLL
set -u
HTSIM=$(realpath "$1") HTPOLL=$(realpath "$2")
source "$(dirname "${BASH_SOURCE[0]}")/watch_common.sh"

printf 'A : 01 02\nB : 01 03 05\n' > plant.INT
"$HTSIM" --station 01:02 --station 01:03:05 --seed 5 --drop 0.05 --nak 0.05 --corrupt 0.05 \
    --busy 0.03 > sim.out 2> sim.err &
sim=$!
pids+=($sim)
wait_for 10 test -s sim.out || fail "htsim did not start"
port=$(head -1 sim.out)

"$HTPOLL" --watch "$PWD/line.trace" --from-start --serve 127.0.0.1:0 > watch.out 2> watch.err &
pids+=($!)
wait_for 10 grep -q 'metrics at /metrics' watch.err || fail "the watcher did not serve"
url=$(console_url watch.err)

QORHT_TRACE=$PWD/line.trace QORHT_TRACE_MAX=4K QORHT_TRACE_KEEP=50 \
    "$HTPOLL" --int plant.INT -p "$port" -t 30 -n 60 -r 0 AWR00010 BWR00020 > poll.out 2>&1
kill -TERM $sim
wait $sim 2> /dev/null
received=$(sed -n 's/^htsim: received=\([0-9]*\) .*/\1/p' sim.err)
[ -n "$received" ] || fail "htsim said no count"
[ -e line.trace.3 ] || fail "the trace did not rotate"

# Once the watcher has read the whole trace, its frames are htsim's.
sent_matches() {
    curl -s "$url/metrics" > metrics.txt && [ "$(metric_sum metrics.txt qorht_frames_sent_total)" = "$received" ]
}
wait_for 10 sent_matches || fail "frames sent $(metric_sum metrics.txt qorht_frames_sent_total), htsim received $received"
failed=$(sed -n 's/^htpoll: [0-9]* transactions, \([0-9]*\) failed.*/\1/p' poll.out)
failure_total=$(awk '$1 ~ /^qorht_failures_.*_total[{]/ { s += $2 } END { print s + 0 }' metrics.txt)
[ "$failure_total" = "${failed:-x}" ] || fail "failures $failure_total, htpoll said ${failed:-nothing}"
[ "$(metric_sum metrics.txt qorht_transactions_total)" -ge 120 ] || fail "fewer transactions than htpoll's 120"
grep -q '^qorht_reply_seconds_bucket{port="[^"]*",station="05.01.03",le="+Inf"}' metrics.txt ||
    fail "no reply histogram for the station with an office"
# Each rotated file decodes alone.
for file in line.trace.*; do
    "$HTPOLL" --decode "$file" > decoded.txt 2>&1 || fail "$file does not decode alone"
done

if command -v promtool > /dev/null; then
    promtool check metrics < metrics.txt > promtool.txt 2>&1 || { fail "promtool check metrics"; cat promtool.txt; }
else
    echo "SKIP: promtool check metrics (package prometheus)"
fi

# The access rules of the console, for /metrics and the read-only page.
printf 'watch-test-token-0123456789\n' > token.txt
"$HTPOLL" --watch "$PWD/line.trace" --serve 127.0.0.1:0 --token-file token.txt \
    --allow-host scraper.plant > watch2.out 2> watch2.err &
pids+=($!)
wait_for 10 grep -q 'metrics at /metrics' watch2.err || fail "the second watcher did not serve"
url2=$(console_url watch2.err)
hostport=${url2#http://}
while read -r expected method path host auth; do
    [ "$auth" = - ] && auth="" || auth="Authorization: Bearer $auth"
    got=$(curl -s -o /dev/null -w '%{http_code}' -X "$method" -H "Host: ${host/PORT/${hostport#*:}}" \
        ${auth:+-H "$auth"} "$url2$path")
    [ "$got" = "$expected" ] || fail "$method $path Host $host ${auth:-no token}: $got, expected $expected"
done << 'TABLE'
200 GET /metrics 127.0.0.1:PORT watch-test-token-0123456789
401 GET /metrics 127.0.0.1:PORT -
401 GET /metrics 127.0.0.1:PORT wrong-token-0123456789
200 GET /metrics scraper.plant:PORT watch-test-token-0123456789
421 GET /metrics elsewhere.example:PORT watch-test-token-0123456789
200 GET / localhost:PORT watch-test-token-0123456789
405 POST /api/write 127.0.0.1:PORT watch-test-token-0123456789
404 GET /api/state 127.0.0.1:PORT watch-test-token-0123456789
TABLE

# The console that drives the line itself serves the same /metrics, of the
# trace it follows.
"$HTSIM" --station 01:02 > sim2.out 2> sim2.err &
pids+=($!)
wait_for 10 test -s sim2.out || fail "the second htsim did not start"
printf 'A : 01 02\n' > one.INT
"$HTPOLL" --int one.INT -p "$(head -1 sim2.out)" -t 100 -r 100 --serve 127.0.0.1:0 \
    --token-file "$PWD/token.txt" AWR00010 > serve.out 2> serve.err &
pids+=($!)
wait_for 10 grep -q 'console at' serve.err || fail "htpoll --serve did not start"
url3=$(console_url serve.err)
polled() {
    curl -s -H 'Authorization: Bearer watch-test-token-0123456789' "$url3/metrics" > served.txt &&
        [ "$(metric_sum served.txt qorht_transactions_total)" -ge 3 ]
}
wait_for 20 polled || fail "htpoll --serve's /metrics counts no transactions: $(head -c 300 served.txt)"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$url3/metrics")" = 401 ] ||
    fail "htpoll --serve's /metrics without the token"

[ "$failures" = 0 ] && echo "ok: watch"
exit $((failures > 0))
