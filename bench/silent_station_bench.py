#!/usr/bin/env python3
"""One silent station of two: how often the healthy station's values are
refreshed while htpoll probes the silent one with its back-off.

  bench/silent_station_bench.py HTPOLL HTSIM [SECONDS [TIMEOUT_MS]]
      (default 120 s a run and htpoll's default reply time-out, 1000 ms)

htsim answers for station A (10 gates) and keeps station B (5 gates)
silent; htpoll -l --format csv polls all 15 at the default period of 1 s.
A second run with both stations answering gives the reference. Printed as a
Markdown table: the healthy station's median and worst refresh interval
(between two good reads of the same gate), its gates' good reads, the reads
of the silent station, and the share of the line's time spent on them."""
import datetime
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "console"))
import console_fixture as fx  # noqa: E402

HTPOLL, HTSIM = sys.argv[1], sys.argv[2]
SECONDS = float(sys.argv[3]) if len(sys.argv) > 3 else 120.0
TIMEOUT = sys.argv[4] if len(sys.argv) > 4 else "1000"
A_GATES = ["AWR%05X" % i for i in range(0x10, 0x1A)]
B_GATES = ["BWR%05X" % i for i in range(0x10, 0x15)]


def run(silent):
    work = tempfile.mkdtemp(prefix="silent-bench-")
    sim = fx.Simulator(HTSIM, work)
    try:
        if silent:
            sim.ctl("fault", "01:03:05", "silence", "1")
        int_file = os.path.join(work, "plant.INT")
        with open(int_file, "w") as f:
            f.write(fx.PLANT_INT)
        out_path = os.path.join(work, "out.csv")
        with open(out_path, "w") as out:
            process = subprocess.Popen(
                [HTPOLL, "-p", sim.device, "--int", int_file, "-l", "-q", "--format", "csv",
                 "-t", TIMEOUT, *A_GATES, *B_GATES],
                stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
            time.sleep(SECONDS)  # the measured run itself, not a wait for a condition
            process.send_signal(signal.SIGINT)
            process.wait(60)
        with open(out_path) as f:
            lines = f.read().splitlines()[1:]
    finally:
        sim.stop()
        fx.remove(work)
    reads = {}
    # The read planner serves several gates with one read: each of them has
    # a line of its own with the read's time, so a read counts once per poll
    # and time.
    seen = {"A": set(), "B": set()}
    for line in lines:
        fields = line.split(",")
        if len(fields) < 8 or fields[2] != "read":
            continue
        at = datetime.datetime.fromisoformat(fields[0].replace("Z", "+00:00")).timestamp()
        station = fields[3][0]
        seen[station].add((fields[1], fields[7]))
        if station == "A" and fields[6] == "0":
            reads.setdefault(fields[3], []).append(at)
    intervals = [b - a for times in reads.values() for a, b in zip(times, times[1:])]
    return {
        "median": statistics.median(intervals),
        "worst": max(intervals),
        "a": sum(len(times) for times in reads.values()),
        "b": len(seen["B"]),
        "share": sum(float(ms) for _, ms in seen["B"]) / (SECONDS * 1000.0),
    }


def main():
    results = [("both answer", run(False)), ("B silent", run(True))]
    print("| %d s at -r 1000, -t %s ms | A refresh, median | A refresh, worst | A gates read | "
          "B reads | line time on B |" % (SECONDS, TIMEOUT))
    print("|---|---|---|---|---|---|")
    for name, r in results:
        print("| %s | %.2f s | %.2f s | %d | %d | %.1f %% |" % (
            name, r["median"], r["worst"], r["a"], r["b"], 100.0 * r["share"]))


if __name__ == "__main__":
    main()
