#!/usr/bin/env bash
# Repeats a driver trace until it is MEGABYTES long, every copy on the
# monotonic clock after the one before (as one long recording of a host
# that opens the port again and again), for measuring the replay's memory.
#   big_trace.sh TRACE MEGABYTES > BIG_TRACE
set -euo pipefail
trace=$1
megabytes=$2
size=$(wc -c < "$trace")
copies=$(((megabytes * 1024 * 1024 + size - 1) / size))
awk -v copies="$copies" '
function mono_us(field, p) { split(substr(field, 2), p, "."); return p[1] * 1000000 + p[2] }
function mono_text(us) { return sprintf("+%d.%06d", int(us / 1000000), us % 1000000) }
{ line[NR] = $0 }
NR == 1 { first = mono_us($2) }
{ last = mono_us($2) }
END {
    span = last - first + 1000000
    for (c = 0; c < copies; c++) {
        for (i = 1; i <= NR; i++) {
            n = split(line[i], f, " ")
            rest = substr(line[i], length(f[1]) + length(f[2]) + 3)
            printf "%s %s %s\n", f[1], mono_text(mono_us(f[2]) + c * span), rest
        }
    }
}' "$trace"
