#!/usr/bin/env bash
# The doc test N times in a row (default 20) while another process keeps
# opening, locking and closing pseudo-terminals, as other programs on a busy
# machine do. Stops at the first failing run. On demand, not under ctest.
#
#   tests/docs/stress_doc_blocks.sh [BUILD_DIR [N]]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-20}
here=$(cd "$(dirname "$0")" && pwd)
python3 "$here/pty_churn.py" &
churn=$!
trap 'kill "$churn" 2>/dev/null || true' EXIT
for run in $(seq 1 "$runs"); do
    if ! (cd "$build" && ctest -R '^doc_blocks$' --output-on-failure >"$build/stress-doc-blocks.log" 2>&1); then
        cat "$build/stress-doc-blocks.log"
        echo "doc_blocks failed in run $run of $runs beside the pty churn"
        exit 1
    fi
    echo "run $run of $runs: passed"
done
echo "doc_blocks passed $runs runs in a row beside the pty churn"
