#!/bin/bash
# Records the replay corpus again (make replay-corpus): every trace of
# corpus.list, from htpoll against htsim with the listed faults.
#   record_corpus.sh BUILD_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
export HTSIM=$build/tools/htsim/htsim HTPOLL=$build/tools/htpoll/htpoll
# shellcheck source=tests/replay/replay_lib.sh
. "$here/replay_lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
grep -v '^#' "$here/corpus.list" | while IFS='|' read -r name simOptions pollOptions _; do
    name=$(echo "$name" | xargs)
    record "$name.trace" "$simOptions" "$pollOptions"
    cp "$name.trace" "$here/$name.trace"
    echo "recorded $name.trace: $(grep -c ' -> ' "$name.trace") frames of the driver"
done
record_sessions sessions.trace
cp sessions.trace "$here/sessions.trace"
echo "recorded sessions.trace: $(grep -c ' == open ' sessions.trace) sessions"
record_two_ports two-ports.trace
cp two-ports.trace "$here/two-ports.trace"
echo "recorded two-ports.trace: $(grep -c ' == open ' two-ports.trace) opens"
