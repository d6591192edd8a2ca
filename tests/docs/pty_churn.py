#!/usr/bin/env python3
"""Opens and closes pseudo-terminals without end, as other programs on a busy
machine do, each slave locked as a driver locks its port, until killed.

Run beside the doc test (tests/docs/stress_doc_blocks.sh does): a block that
opens a pty it did not create, such as a stale simulator's, then meets
"held by another program" instead of passing by luck.
"""
import fcntl
import os
import sys
import time


def main():
    hold = float(sys.argv[1]) if len(sys.argv) > 1 else 0.02
    while True:
        master, slave = os.openpty()
        try:
            fcntl.flock(slave, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            pass
        time.sleep(hold)
        os.close(slave)
        os.close(master)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
