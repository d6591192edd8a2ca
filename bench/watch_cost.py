#!/usr/bin/env python3
"""What `htpoll --watch` costs beside a busy host: a writer appends the
transactions of a recorded driver trace (tests/replay/faults.trace, with
fresh time stamps) at RATE transactions a second to a trace file that it
rotates as the driver does, while htpoll --watch follows it; the watcher's
CPU (user + system, from /proc) per second of the run, and whether it kept up
(its count of transactions against the writer's).

    bench/watch_cost.py HTPOLL [SECONDS] [RATE]
"""

import datetime
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "..", "tests", "replay", "faults.trace")
ROTATE_AT = 1 << 20


def transactions(path):
    """The corpus's transactions: lists of (port, marker and text) from one
    '== attempt 1' to the next."""
    groups, current = [], None
    for line in open(path, encoding="ascii"):
        fields = line.rstrip("\n").split(" ", 3)
        if len(fields) < 4 or fields[3].startswith("== open"):
            continue
        if fields[3] == "== attempt 1":
            current = []
            groups.append(current)
        if current is not None:
            current.append(fields[3])
    return groups


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run(htpoll, seconds, rate, serve):
    work = tempfile.mkdtemp(prefix="qorht-watch-bench-")
    trace = os.path.join(work, "host.trace")
    groups = transactions(CORPUS)
    opening = "== open pts/9 19200 7E1 timeout 300 ifg 10 qorht 1.0.0"
    args = [htpoll, "--watch", trace, "--from-start", "-r", "1000"]
    if serve:
        args += ["--serve", "127.0.0.1:0"]
    err = open(os.path.join(work, "watch.err"), "w+")
    watcher = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=err, text=True)
    url = None
    if serve:
        deadline = time.monotonic() + 10
        while url is None and time.monotonic() < deadline:
            err.seek(0)
            found = re.search(r"at (http://[^/]+)/", err.read())
            url = found.group(1) if found else None
            time.sleep(0.05)
    out = open(trace, "a", buffering=1)

    def stamp():
        now = datetime.datetime.now(datetime.timezone.utc)
        mono = time.monotonic()
        return f"{now:%Y-%m-%dT%H:%M:%S}.{now.microsecond // 1000:03d}Z +{mono:.6f} pts/9"

    out.write(f"{stamp()} {opening}\n")
    written = 0
    start = time.monotonic()
    cpu_start = cpu_seconds(watcher.pid)
    next_scrape = start + 1
    scrapes = 0
    while time.monotonic() - start < seconds:
        due = start + written / rate
        pause = due - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        for line in groups[written % len(groups)]:
            out.write(f"{stamp()} {line}\n")
        written += 1
        if out.tell() > ROTATE_AT:
            out.close()
            for n in (1,):
                if os.path.exists(f"{trace}.{n}"):
                    os.replace(f"{trace}.{n}", f"{trace}.{n + 1}")
            os.replace(trace, f"{trace}.1")
            out = open(trace, "a", buffering=1)
            out.write(f"{stamp()} {opening}\n")
        if serve and time.monotonic() >= next_scrape:
            urllib.request.urlopen(url + "/metrics").read()
            scrapes += 1
            next_scrape += 1
    elapsed = time.monotonic() - start
    time.sleep(1.5)  # one more summary after the last line
    cpu = cpu_seconds(watcher.pid) - cpu_start
    counted = None
    if serve:
        text = urllib.request.urlopen(url + "/metrics").read().decode()
        counted = sum(int(v) for v in re.findall(r"^qorht_transactions_total\{[^}]*\} (\d+)$", text, re.M))
    watcher.terminate()
    summary = watcher.communicate(timeout=10)[0].strip().splitlines()
    if not serve and summary:
        found = re.search(r": (\d+) transactions", summary[-1])
        counted = int(found.group(1)) if found else None
    mode = "--serve, scraped every second" if serve else "summary line every second"
    print(f"| {mode} | {rate} | {written / elapsed:.1f} | {1000 * cpu / elapsed:.2f} | "
          f"{100 * cpu / elapsed:.2f} % | {counted} of {written} |")


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    htpoll = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    rate = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    print("| watcher | tx/s asked | tx/s written | CPU ms/s | of one core | transactions counted |")
    print("|---|---:|---:|---:|---:|---:|")
    for serve in (False, True):
        run(htpoll, seconds, rate, serve)
    return 0


if __name__ == "__main__":
    sys.exit(main())
