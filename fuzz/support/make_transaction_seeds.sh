#!/usr/bin/env bash
# Records real exchanges between htpoll (the driver) and htsim with --trace
# and turns each into a seed of fuzz_transaction, clean ones and ones with
# faults injected by the simulator.
#   make_transaction_seeds.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=$(realpath "$1")
out=$(realpath -m "$2")
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
printf 'A : 01 02\nB : 01 03 05\n' > "$work/st.int"

# name, fuzzer header (command, gate kind, count, flags, office or bit,
# address, seed, type), htsim fault options, htpoll arguments
cases=(
  "sr_word|000A013A0000100000||AWR00010"
  "sw_word|020A013A0000100000||AWR00010 4660"
  "sr_long|0010013A0000100000||ALR00020"
  "sw_long|0210013A0000100000||ALR00020 305419896"
  "sr_bit|0000013A0500100000||ABX00105"
  "sw_bit|0200013A0500100000||ABX00105 1"
  "sr_df|0006013A0002030000||ADF00203"
  "br_words|01060A3A0000100000||-c 10 AWR00010"
  "br_bits|0100143A0000100000||-c 20 ABR00010"
  "bw_longs|030C043A0000100000||ALR00020 1 2 3 4"
  "bw_words|0306053A0000100000||AWR00010 1 2 3 4 5"
  "sr_office|000A013B0500100000||BWR00010"
  "br_office|010C033B0500100000||-c 3 BLR00020"
  "bw_office|0300093B0500100000||BBR00010 1 0 1 1 0 0 1 0 1"
  "sr_faults1|000A013A0000100000|--corrupt 0.2 --extra-eot 0.5 --seed 3|AWR00010"
  "br_faults2|01060A3A0000100000|--busy 0.3 --nak 0.2 --seed 5|-c 10 AWR00010"
  "sr_faults3|000A013B0500100000|--garbage 0.3 --extra-eot 0.6 --seed 7|BWR00010"
  "bw_faults4|030C043A0000100000|--corrupt 0.1 --nak 0.3 --extra-eot 0.4 --seed 9|ALR00020 1 2 3 4"
  "sr_faults5|0010013A0000100000|--drop 0.2 --busy 0.2 --seed 11|ALR00020"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r name header faults args <<< "$entry"
    # shellcheck disable=SC2086
    "$build/tools/htsim/htsim" --station 01:02 --station 01:03:05 --trace $faults \
        > "$work/pty" 2> "$work/trace" &
    sim=$!
    for _ in $(seq 50); do [ -s "$work/pty" ] && break; sleep 0.1; done
    # shellcheck disable=SC2086
    "$build/tools/htpoll/htpoll" -p "$(head -1 "$work/pty")" --int "$work/st.int" $args \
        > /dev/null 2>&1 || true
    kill "$sim"; wait "$sim" || true
    python3 "$here/trace_to_seed.py" "$header" "$work/trace" "$out/$name"
done
