# What the watcher's shell tests share, sourced after HTSIM and HTPOLL are
# set: a scratch folder that is the current one, the background processes
# in `pids` ended with it, failures counted, bounded waits and /metrics
# arithmetic.
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null; done
    wait 2> /dev/null
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
# wait_for SECONDS COMMAND...: until COMMAND succeeds; false after SECONDS.
wait_for() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.1
    done
}
# The URL a watcher printed on standard error ("... at http://HOST:PORT/").
console_url() { sed -n 's|.* at \(http://[^/]*\)/.*|\1|p' "$1" | head -1; }
# Sum of a metric's samples in a /metrics text.
metric_sum() { awk -v name="$2" '$1 ~ "^"name"[{]" { s += $2 } END { print s + 0 }' "$1"; }
