#!/usr/bin/env bash
# The memory and time a replay takes for a long trace: a trace of
# MEGABYTES (default 100) made of copies of TRACE (default the six-session
# trace of tests/replay), read by htsim --replay up to the point where it
# serves (its peak resident size then, VmHWM), planned by --host-plan, and
# compared with a copy of itself by --compare.
#   replay_memory.sh BUILD_DIR [MEGABYTES] [TRACE]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
megabytes=${2:-100}
trace=${3:-$here/../tests/replay/sessions.trace}
htsim=$build/tools/htsim/htsim
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$here/big_trace.sh" "$trace" "$megabytes" > "$work/big.trace"
echo "trace: $(($(wc -c < "$work/big.trace") / 1024 / 1024)) MB, $(wc -l < "$work/big.trace") lines"
start=$(date +%s.%N)
"$htsim" --replay "$work/big.trace" > "$work/port" 2> "$work/report" &
pid=$!
# The port is printed once the trace is read and planned.
while [ ! -s "$work/port" ] && kill -0 "$pid" 2> /dev/null; do
    sleep 0.05
done
ready=$(date +%s.%N)
peak=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status")
kill -TERM "$pid"
wait "$pid" || true
echo "replay: ready to serve after $(awk -v a="$start" -v b="$ready" 'BEGIN { printf "%.1f", b - a }') s, peak resident $((peak / 1024)) MB"
/usr/bin/time -f "host plan: %e s, peak resident %M KB" "$htsim" --replay "$work/big.trace" \
    --host-plan > /dev/null 2> "$work/plan.err" || true
tail -1 "$work/plan.err"
cp "$work/big.trace" "$work/copy.trace"
/usr/bin/time -f "compare of two such traces: %e s, peak resident %M KB" "$htsim" --compare \
    "$work/big.trace" "$work/copy.trace" > /dev/null 2> "$work/compare.err" || true
tail -1 "$work/compare.err"
