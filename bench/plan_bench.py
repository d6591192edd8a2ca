#!/usr/bin/env python3
"""The cycle time of htpoll's read planner on a line paced at 19200 baud 7E1.

200 gates on 3 stations, in clusters the way plant tag lists come: runs of
5 to 40 neighbouring words with small gaps, runs of bits, a few double words
and scattered bits of words (a fixed seed, the same list every run). htsim
serves the 3 stations on one pseudo-terminal at 19200 baud; htpoll polls
with -r 0, and the cycle time is the time between the starts of two
consecutive polls in steady state (the first poll, which occupies the
stations and learns refused gates, is left out).

  1. the list with the plan against --no-plan (one read per gate);
  2. the list with 5 more gates beyond htsim's memory (refused with
     response code 02), after the plan has learned them;
  3. one of the 3 stations silent (its INT line kept, htsim without it),
     reply time-out 50 ms: the cycle with the plan.

  bench/plan_bench.py HTPOLL HTSIM [POLLS]   (default 4 polls a run)
"""
import datetime
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile

HTPOLL, HTSIM = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
POLLS = int(sys.argv[3]) if len(sys.argv) > 3 else 4
STATIONS = {"A": "01:02", "B": "01:03", "C": "01:04"}
POLL_LINE = re.compile(r"^-- poll (\d+) at (\S+)Z$")


def plant_gates(seed=7, total=200):
    """Per station a run of bits, a few double words and scattered bits of
    words, and runs of neighbouring words to fill its share of `total`."""
    rng = random.Random(seed)
    gates = []
    for n, station in enumerate(STATIONS):
        share = total // len(STATIONS) + (1 if n < total % len(STATIONS) else 0)
        out = []
        bit = 0x200
        for _ in range(rng.randint(8, 24)):
            out.append(f"{station}BR{bit:05X}")
            bit += rng.choice([1, 1, 2])
        for k in range(rng.randint(2, 4)):
            out.append(f"{station}LR{0x400 + 2 * k * rng.randint(1, 2):05X}")
        for _ in range(4):
            out.append(f"{station}BX{rng.randint(0x10, 0xFF):03X}{rng.randint(0, 15):02d}")
        word = 0x100
        while len(out) < share:
            for _ in range(min(rng.randint(5, 40), share - len(out))):
                out.append(f"{station}WR{word:05X}")
                word += rng.choice([1, 1, 1, 2, 3])
            word += 0x80
        gates += out
    # A tag list is not sorted by address.
    rng.shuffle(gates)
    return gates


def cycle_times(out):
    stamps = []
    for line in out.splitlines():
        m = POLL_LINE.match(line)
        if m:
            stamps.append(datetime.datetime.fromisoformat(m.group(2)))
    return [(b - a).total_seconds() * 1000 for a, b in zip(stamps, stamps[1:])]


def run(gates, extra, served=STATIONS, polls=POLLS):
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "QORHT.INT"), "w") as f:
            for station, address in STATIONS.items():
                f.write(f"{station} : {address.replace(':', ' ')}\n")
        sim_args = [HTSIM, "--baud", "19200", "--data-bits", "7", "--parity", "even",
                    "--stop-bits", "1", "--stdin-eof-exits"]
        for address in served.values():
            sim_args += ["--station", address]
        sim = subprocess.Popen(sim_args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
        try:
            port = sim.stdout.readline().strip()
            args = [HTPOLL, "-p", port, "-n", str(polls), "-r", "0"] + extra + gates
            result = subprocess.run(args, cwd=work, capture_output=True, text=True, timeout=900)
            transactions = re.search(r"htpoll: (\d+) transactions", result.stderr)
            return cycle_times(result.stdout), int(transactions.group(1)) if transactions else -1
        finally:
            sim.stdin.close()
            sim.wait(timeout=10)


def plan_summary(gates, extra=()):
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "QORHT.INT"), "w") as f:
            for station, address in STATIONS.items():
                f.write(f"{station} : {address.replace(':', ' ')}\n")
        result = subprocess.run([HTPOLL, "--plan", *extra, *gates], cwd=work,
                                capture_output=True, text=True, timeout=60)
        lines = result.stdout.splitlines()
        return lines[0], [l for l in lines if l.startswith("cycle:")][0]


def steady(times):
    return statistics.median(times[1:]) if len(times) > 1 else float("nan")


def main():
    gates = plant_gates()
    head, estimate = plan_summary(gates)
    print(f"{len(gates)} gates; {head}; estimate before the first transaction: {estimate}\n")
    planned, planned_count = run(gates, [])
    single, single_count = run(gates, ["--no-plan"], polls=3)
    refused_gates = gates + [f"{s}WR{0x10000 + i:05X}" for s, i in zip("AABBC", range(5))]
    refused, refused_count = run(refused_gates, [])
    silent, silent_count = run(gates, ["-t", "50"],
                               served={k: v for k, v in STATIONS.items() if k != "C"})
    print("| Run | Transactions in all | Cycle (ms, median of steady polls) | Faster than one read per gate |")
    print("|---|---|---|---|")
    base = steady(single)
    for name, times, count in [
            ("one read per gate (--no-plan)", single, single_count),
            ("planned", planned, planned_count),
            ("planned, 5 refused gates learned", refused, refused_count),
            ("planned, station C silent (-t 50)", silent, silent_count)]:
        cycle = steady(times)
        print(f"| {name} | {count} | {cycle:.0f} | {base / cycle:.1f}x |")


if __name__ == "__main__":
    main()
