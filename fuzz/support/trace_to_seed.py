#!/usr/bin/env python3
"""Turns an `htsim --trace` log of one transaction into a seed of
fuzz_transaction: the given header, then, for every frame the driver sent,
the controller's answer as a raw chunk.

    trace_to_seed.py HEADER_HEX TRACE OUT

HEADER_HEX is the fuzzer's nine header bytes (command, gate kind, count,
flags, office or bit, address high, address low, seed, data type), e.g.
00080106000010000 for a single read of WX with occupation enabled."""
import re
import sys

NAMES = {"STX": 0x02, "EOT": 0x04, "ENQ": 0x05, "ACK": 0x06, "NAK": 0x15, "CR": 0x0D}


def decode(text):
    out = bytearray()
    for name, char in re.findall(r"<([A-Z]{2,3})>|(.)", text):
        out += bytes([NAMES[name]]) if name else char.encode("latin-1")
    return bytes(out)


def chunk(data):
    if len(data) < 32:
        return bytes([len(data)]) + data
    return bytes([0x20 | (len(data) >> 8), len(data) & 0xFF]) + data


def main():
    header = bytes.fromhex(sys.argv[1])
    answers = []
    for line in open(sys.argv[2], encoding="latin-1"):
        m = re.match(r"\s*[\d.]+ ms (in|out)\s+(.*)$", line.rstrip("\n"))
        if not m:
            continue
        if m.group(1) == "in":
            answers.append(b"")
        elif answers:
            answers[-1] += decode(m.group(2))
    with open(sys.argv[3], "wb") as out:
        out.write(header + b"".join(chunk(a) for a in answers))


main()
