#!/usr/bin/env python3
"""A scripted host for the replay tests: on PORT it sends an ENQ, waits for
the answer, sends a NAK and closes the port at once, the way a host whose
last act is a NAK ends its session.

    nak_and_close.py PORT HTSIM_PID

The NAK and the hang-up reach htsim together: htsim is stopped (SIGSTOP,
and its state seen as stopped) before the NAK is written and the port
closed, and goes on (SIGCONT) only then, so that its next look at the line
finds both at once, whatever the machine's load."""
import os
import select
import signal
import sys
import time
import tty


def process_state(pid):
    with open(f"/proc/{pid}/stat") as stat:
        # The state follows the command name in parentheses.
        return stat.read().rsplit(")", 1)[1].split()[0]


def wait_until_stopped(pid, seconds=10):
    deadline = time.monotonic() + seconds
    while process_state(pid) not in ("T", "t"):
        if time.monotonic() > deadline:
            sys.exit(f"htsim (pid {pid}) did not stop within {seconds} s")
        time.sleep(0.001)


def main():
    port, sim = sys.argv[1], int(sys.argv[2])
    fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
    # Raw, as the driver sets the line: a pseudo-terminal opened anew has
    # the default settings, which turn a CR into a newline.
    tty.setraw(fd)
    os.write(fd, b"\x0501\r")
    answer = b""
    while not answer.endswith(b"\r"):
        ready, _, _ = select.select([fd], [], [], 10)
        if not ready:
            sys.exit("no answer to the ENQ within 10 s")
        answer += os.read(fd, 64)
    os.kill(sim, signal.SIGSTOP)
    try:
        wait_until_stopped(sim)
        os.write(fd, b"\x150FF\r")
        os.close(fd)
    finally:
        os.kill(sim, signal.SIGCONT)


if __name__ == "__main__":
    main()
