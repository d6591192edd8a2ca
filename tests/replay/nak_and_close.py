#!/usr/bin/env python3
"""A scripted host for the replay tests: on PORT it sends an ENQ, waits for
the answer, sends a NAK and closes the port at once, the way a host whose
last act is a NAK ends its session."""
import os
import select
import sys
import tty


def main():
    fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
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
    os.write(fd, b"\x150FF\r")
    os.close(fd)


if __name__ == "__main__":
    main()
