#!/bin/bash
# A real Prometheus server scrapes `htpoll --watch --serve` while htpoll
# drives htsim (with faults) and writes a rotating trace. Once the traffic
# has stopped and a scrape has been taken after it, the counters Prometheus
# holds match htsim's own count of the driver's frames; a station that htsim
# makes silent fires the silent-station rule. Skips (77) without the
# package prometheus.
#   prometheus_test.sh HTSIM HTPOLL
set -u
command -v prometheus > /dev/null || { echo "SKIP: no prometheus (package prometheus)"; exit 77; }
HTSIM=$(realpath "$1") HTPOLL=$(realpath "$2")
source "$(dirname "${BASH_SOURCE[0]}")/watch_common.sh"
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# query EXPR: the first value of an instant query, or nothing.
query() {
    curl -s --get --data-urlencode "query=$1" "http://127.0.0.1:$prom_port/api/v1/query" |
        python3 -c 'import json, sys
r = json.load(sys.stdin)["data"]["result"]
print(r[0]["value"][1] if r else "")'
}

printf 'A : 01 02\nB : 01 03 05\n' > plant.INT
"$HTSIM" --station 01:02 --station 01:03:05 --seed 9 --drop 0.05 --nak 0.05 --corrupt 0.05 \
    --control plc.sock > sim.out 2> sim.err &
pids+=($!)
wait_for 10 test -S plc.sock || fail "htsim did not start"
port=$("$HTSIM" ctl plc.sock port)

"$HTPOLL" --watch "$PWD/line.trace" --from-start --serve 127.0.0.1:0 --allow-host localhost \
    > watch.out 2> watch.err &
pids+=($!)
wait_for 10 grep -q 'metrics at /metrics' watch.err || fail "the watcher did not serve"
target=$(sed -n 's|.* at http://\([^/]*\)/.*|\1|p' watch.err | head -1)

prom_port=$(free_port)
cat > prometheus.yml << YAML
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files: [rules.yml]
scrape_configs:
  - job_name: qorht
    static_configs:
      - targets: ['$target']
YAML
# The silent-station rule of docs/deployment-linux.md, with 3 s for 5 minutes.
cat > rules.yml << 'YAML'
groups:
  - name: qorht
    rules:
      - alert: QorhtStationSilent
        expr: time() - qorht_last_reply_timestamp_seconds > 3
YAML
prometheus --config.file=prometheus.yml --storage.tsdb.path=data \
    --web.listen-address="127.0.0.1:$prom_port" > prometheus.log 2>&1 &
pids+=($!)
wait_for 30 curl -sf "http://127.0.0.1:$prom_port/-/ready" -o /dev/null ||
    { fail "prometheus did not start"; tail prometheus.log; }

QORHT_TRACE=$PWD/line.trace QORHT_TRACE_MAX=4K QORHT_TRACE_KEEP=50 \
    "$HTPOLL" --int plant.INT -p "$port" -t 30 -n 40 -r 0 AWR00010 BWR00020 > poll.out 2>&1
received=$("$HTSIM" ctl plc.sock stats | sed -n 's/^received=\([0-9]*\) .*/\1/p')
[ -n "$received" ] || fail "htsim said no count"
[ -e line.trace.2 ] || fail "the trace did not rotate"

sent_matches() { [ "$(query 'sum(qorht_frames_sent_total)')" = "$received" ]; }
wait_for 30 sent_matches || fail "Prometheus has $(query 'sum(qorht_frames_sent_total)') frames sent, htsim received $received"
up=$(query 'up{job="qorht"}')
[ "$up" = 1 ] || fail "the target is not up ($up)"
failed=$(sed -n 's/^htpoll: [0-9]* transactions, \([0-9]*\) failed.*/\1/p' poll.out)
total=$(query 'sum({__name__=~"qorht_failures_.*_total"})')
[ "$total" = "${failed:-x}" ] || fail "Prometheus has $total failures, htpoll said ${failed:-nothing}"

# Station B falls silent while the host goes on polling both.
"$HTSIM" ctl plc.sock fault 01:03:05 silence 1 > /dev/null || fail "htsim took no fault"
QORHT_TRACE=$PWD/line.trace QORHT_TRACE_MAX=4K QORHT_TRACE_KEEP=50 \
    "$HTPOLL" --int plant.INT -p "$port" -t 20 -l -r 100 AWR00010 BWR00020 > loop.out 2>&1 &
pids+=($!)
# STATE of the silent-station alert of STATION ("firing", or nothing).
alert_state() {
    curl -s "http://127.0.0.1:$prom_port/api/v1/alerts" |
        python3 -c 'import json, sys
alerts = json.load(sys.stdin)["data"]["alerts"]
print(" ".join(a["state"] for a in alerts if a["labels"].get("station") == sys.argv[1]))' "$1"
}
# Both fired while the traffic stopped; with the host polling again, the
# station that answers comes back and the silent one stays.
only_b_fires() {
    [ "$(alert_state 05.01.03)" = firing ] && [ -z "$(alert_state 01.02)" ]
}
wait_for 60 only_b_fires ||
    fail "silent-station alerts: 05.01.03 '$(alert_state 05.01.03)', 01.02 '$(alert_state 01.02)'"

[ "$failures" = 0 ] && echo "ok: prometheus"
exit $((failures > 0))
