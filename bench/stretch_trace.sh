#!/usr/bin/env bash
# Stretches the host's pauses of a driver trace (QORHT_TRACE) so that the
# whole trace spans SECONDS: the pause before every transaction (its
# "== attempt 1" line) grows by the same amount, the line times within a
# transaction stay as recorded. Both stamps of every line move.
#   stretch_trace.sh TRACE SECONDS > LONG_TRACE
set -euo pipefail
trace=$1
seconds=$2
export TZ=UTC
awk -v target="$seconds" '
function utc_us(stamp,    t) {
    t = mktime(substr(stamp, 1, 4) " " substr(stamp, 6, 2) " " substr(stamp, 9, 2) " " \
               substr(stamp, 12, 2) " " substr(stamp, 15, 2) " " substr(stamp, 18, 2))
    return (t * 1000 + substr(stamp, 21, 3)) * 1000
}
function mono_us(field) { split(substr(field, 2), p, "."); return p[1] * 1000000 + p[2] }
function utc_text(us,    s) {
    s = int(us / 1000000)
    return strftime("%Y-%m-%dT%H:%M:%S", s) sprintf(".%03dZ", int((us % 1000000) / 1000))
}
function mono_text(us) { return sprintf("+%d.%06d", int(us / 1000000), us % 1000000) }
{ line[NR] = $0; if ($0 ~ / == attempt 1$/) starts++ }
NR == 1 { first = mono_us($2) }
{ last = mono_us($2) }
END {
    span = last - first
    extra = starts > 0 && target * 1000000 > span ? int((target * 1000000 - span) / starts) : 0
    shift = 0
    for (i = 1; i <= NR; i++) {
        $0 = line[i]
        if ($0 ~ / == attempt 1$/) shift += extra
        rest = substr($0, length($1) + length($2) + 3)
        printf "%s %s %s\n", utc_text(utc_us($1) + shift), mono_text(mono_us($2) + shift), rest
    }
}' "$trace"
