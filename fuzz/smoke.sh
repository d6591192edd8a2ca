#!/usr/bin/env bash
# Runs every fuzzer for FUZZ_SECONDS (default 60) under AddressSanitizer and
# UndefinedBehaviorSanitizer, two at a time, each from its committed corpus
# and with its dictionary; fails on any finding. Skipped, with the packages
# to install, when clang or libFuzzer is missing.
#   fuzz/smoke.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-fuzz}")
seconds=${FUZZ_SECONDS:-60}
fuzzers=(fuzz_transaction fuzz_host_record fuzz_receive fuzz_int_file fuzz_store_data
         fuzz_gate_parse fuzz_fixed_width fuzz_console_request fuzz_replay_trace)

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' \
    > "$probe/probe.cpp"
if ! command -v clang++ > /dev/null ||
   ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" 2> /dev/null; then
    echo "fuzz smoke skipped: needs clang and libFuzzer (Debian: clang libclang-rt-14-dev)"
    exit 0
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DQORHT_FUZZ=ON > /dev/null
cmake --build "$build" -j 2 --target "${fuzzers[@]}"

run() {
    local fuzzer=$1 corpus="$probe/$1" seeds=()
    mkdir -p "$corpus"
    # The replay's fuzzer starts from the recorded traces as well.
    [ "$fuzzer" = fuzz_replay_trace ] && seeds=("$root/tests/replay")
    if "$build/fuzz/$fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
        -dict="$root/fuzz/dict/$fuzzer.dict" -artifact_prefix="$probe/$fuzzer-" \
        "$corpus" "$root/fuzz/corpus/$fuzzer" "${seeds[@]}" > "$probe/$fuzzer.log" 2>&1; then
        local runs
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$probe/$fuzzer.log")
        echo "$fuzzer: ${runs:-?} executions in ${seconds} s, no findings"
    else
        echo "$fuzzer: FAILED"
        tail -n 40 "$probe/$fuzzer.log"
        return 1
    fi
}

# Two at a time, one per core.
status=0
for ((i = 0; i < ${#fuzzers[@]}; i += 2)); do
    pids=()
    for fuzzer in "${fuzzers[@]:i:2}"; do
        run "$fuzzer" &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do
        wait "$pid" || status=1
    done
done
exit $status
