#!/usr/bin/env python3
"""Runs the shell examples of the manual: README.md, docs/*.md and the man
pages, so that a command that stops working as written fails the suite.

Markdown: the line right before every ```sh fence (also ```bash, ```shell,
```console) is either

    <!-- runnable -->
    <!-- not runnable: REASON -->

and an unmarked shell block is an error. A runnable block may be followed
(blank lines between allowed) by its expected output:

    <!-- output -->
    ```text
    ...
    ```

Man pages: the same markers as roff comments on the line before `.nf`
(`.\\" runnable`, `.\\" not runnable: REASON`, `.\\" output`); every `.nf`
block under EXAMPLE(S) must carry one.

Each runnable block runs with `bash -e` in a scratch folder of its own page
(the blocks of one page share it, in order, so a block may use a file an
earlier one made), with the built htsim and htpoll first on PATH, in a
session of its own that is killed when the block ends, and with a time limit.
Its standard output and standard error go to one file, as a terminal shows
them. The expected output is compared line by line after trailing blanks are
dropped: a line that is exactly `...` stands for any number of lines, and
`...` inside a line for any text in that line.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SHELL_LANGS = {"sh", "bash", "shell", "console"}
RUNNABLE = re.compile(r"^\s*<!--\s*runnable\s*-->\s*$")
NOT_RUNNABLE = re.compile(r"^\s*<!--\s*not runnable:\s*(\S.*?)\s*-->\s*$")
OUTPUT = re.compile(r"^\s*<!--\s*output\s*-->\s*$")
FENCE = re.compile(r"^(\s*)(```+|~~~+)\s*([A-Za-z0-9_+-]*)")

MAN_RUNNABLE = re.compile(r'^\.\\"\s*runnable\s*$')
MAN_NOT_RUNNABLE = re.compile(r'^\.\\"\s*not runnable:\s*(\S.*?)\s*$')
MAN_OUTPUT = re.compile(r'^\.\\"\s*output\s*$')


class Block:
    def __init__(self, path, line, code, runnable, reason, expected):
        self.path = path
        self.line = line
        self.code = code
        self.runnable = runnable
        self.reason = reason
        self.expected = expected  # list of lines, or None


def markdown_blocks(path, problems):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    blocks = []
    i = 0
    pending = None  # the runnable block that an output block may follow
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            if lines[i].strip() and not OUTPUT.match(lines[i]):
                pending = None
            i += 1
            continue
        indent, fence, lang = m.group(1), m.group(2), m.group(3).lower()
        start = i
        body = []
        i += 1
        while i < len(lines) and not lines[i].strip().startswith(fence):
            body.append(lines[i][len(indent):] if lines[i].startswith(indent) else lines[i])
            i += 1
        i += 1  # the closing fence
        before = lines[start - 1] if start > 0 else ""
        if lang in SHELL_LANGS:
            if RUNNABLE.match(before):
                block = Block(path, start + 1, "\n".join(body) + "\n", True, None, None)
                blocks.append(block)
                pending = block
            elif NOT_RUNNABLE.match(before):
                blocks.append(Block(path, start + 1, "", False,
                                    NOT_RUNNABLE.match(before).group(1), None))
                pending = None
            else:
                problems.append("%s:%d: shell block without <!-- runnable --> or "
                                "<!-- not runnable: REASON --> on the line before" %
                                (path, start + 1))
                pending = None
        elif OUTPUT.match(before):
            if pending is None:
                problems.append("%s:%d: output block that follows no runnable block" %
                                (path, start + 1))
            elif pending.expected is not None:
                problems.append("%s:%d: second output block for one runnable block" %
                                (path, start + 1))
            else:
                pending.expected = body
            pending = None
        else:
            pending = None
    return blocks


def unroff(line):
    line = line.replace("\\-", "-").replace("\\e", "\\").replace("\\&", "")
    line = line.replace("\\(aq", "'").replace("\\(dq", '"').replace("\\ ", " ")
    return re.sub(r"\\f[BIRP]", "", line)


def man_blocks(path, problems):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    blocks = []
    section = ""
    pending = None
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith(".SH"):
            section = line[3:].strip().strip('"').upper()
        if line.strip() != ".nf":
            i += 1
            continue
        start = i
        body = []
        i += 1
        while i < len(lines) and lines[i].strip() != ".fi":
            body.append(unroff(lines[i]))
            i += 1
        i += 1
        before = lines[start - 1] if start > 0 else ""
        if MAN_RUNNABLE.match(before):
            block = Block(path, start + 1, "\n".join(body) + "\n", True, None, None)
            blocks.append(block)
            pending = block
            continue
        if MAN_NOT_RUNNABLE.match(before):
            blocks.append(Block(path, start + 1, "", False,
                                MAN_NOT_RUNNABLE.match(before).group(1), None))
        elif MAN_OUTPUT.match(before):
            if pending is None or pending.expected is not None:
                problems.append("%s:%d: output block that follows no runnable block" %
                                (path, start + 1))
            else:
                pending.expected = body
        elif section.startswith("EXAMPLE"):
            problems.append('%s:%d: example without .\\" runnable or .\\" not runnable: '
                            "REASON on the line before .nf" % (path, start + 1))
        pending = None
    return blocks


def line_matches(pattern, actual):
    if "..." not in pattern:
        return pattern == actual
    parts = [re.escape(p) for p in pattern.split("...")]
    return re.fullmatch(".*".join(parts), actual, re.S) is not None


def output_matches(expected, actual):
    expected = [e.rstrip() for e in expected]
    actual = [a.rstrip() for a in actual]
    while expected and not expected[-1]:
        expected.pop()
    while actual and not actual[-1]:
        actual.pop()
    # Longest-free matching with backtracking over the `...` lines; the
    # blocks are short, so memoised recursion is plenty.
    memo = {}

    def match(e, a):
        key = (e, a)
        if key in memo:
            return memo[key]
        if e == len(expected):
            result = a == len(actual)
        elif expected[e] == "...":
            result = any(match(e + 1, k) for k in range(a, len(actual) + 1))
        else:
            result = a < len(actual) and line_matches(expected[e], actual[a]) and \
                match(e + 1, a + 1)
        memo[key] = result
        return result

    return match(0, 0)


def group_members(pgid):
    """The live (not zombie) processes of process group pgid."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                # pid (comm) state ppid pgrp ...: comm may hold blanks.
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            members.append(int(entry))
    return members


def end_group(pgid, grace=5.0):
    """SIGTERM to the group, SIGKILL after grace seconds; returns once no
    live member is left."""
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, grace)):
        try:
            os.killpg(pgid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + wait
        while group_members(pgid) and time.monotonic() < deadline:
            time.sleep(0.01)
        if not group_members(pgid):
            return


def run_block(block, workdir, env, limit):
    script = os.path.join(workdir, ".doc-block.sh")
    out_path = os.path.join(workdir, ".doc-block.out")
    with open(script, "w", encoding="utf-8") as f:
        f.write(block.code)
    with open(out_path, "wb") as out:
        process = subprocess.Popen(["bash", "-e", script], cwd=workdir, env=env,
                                   stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=subprocess.STDOUT, start_new_session=True)
        timed_out = False
        try:
            status = process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            timed_out = True
            status = None
        # Whatever the block left running in the background ends with it,
        # and is gone before the next block starts: a simulator still
        # answering on a control socket of the shared folder would hand the
        # next block its pty, which another program may have by the time it
        # is opened.
        end_group(process.pid)
        if timed_out:
            process.wait()
    os.remove(script)
    with open(out_path, "rb") as f:
        output = f.read().decode("utf-8", "replace")
    os.remove(out_path)
    return timed_out, status, output


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", action="append", default=[],
                        help="a folder to put first on PATH (repeatable)")
    parser.add_argument("--timeout", type=float,
                        default=float(os.environ.get("QORHT_DOC_BLOCK_TIMEOUT", "60")),
                        help="seconds a block may take (default 60)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folders")
    parser.add_argument("--list", action="store_true",
                        help="list the blocks and their markers, run nothing")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()

    files = []
    for path in args.files:
        if os.path.isdir(path):
            files += sorted(os.path.join(path, n) for n in os.listdir(path) if n.endswith(".md"))
        else:
            files.append(path)
    problems = []
    pages = []
    for path in files:
        if path.endswith(".md"):
            pages.append((path, markdown_blocks(path, problems)))
        else:
            pages.append((path, man_blocks(path, problems)))

    if args.list:
        for path, blocks in pages:
            for b in blocks:
                print("%s:%d: %s" % (b.path, b.line,
                                     "runnable" if b.runnable else "not runnable: " + b.reason))
        for p in problems:
            print(p)
        return 1 if problems else 0

    env = dict(os.environ)
    env["PATH"] = os.pathsep.join([os.path.abspath(b) for b in args.bin] + [env.get("PATH", "")])
    # A man page's or README's reader has no trace or verbosity set.
    for name in ("QORHT_TRACE",):
        env.pop(name, None)

    failures = list(problems)
    ran = skipped = 0
    for path, blocks in pages:
        workdir = tempfile.mkdtemp(prefix="qorht-doc-")
        try:
            for b in blocks:
                if not b.runnable:
                    skipped += 1
                    continue
                ran += 1
                timed_out, status, output = run_block(b, workdir, env, args.timeout)
                where = "%s:%d" % (b.path, b.line)
                shown = "".join("    | " + l + "\n" for l in b.code.rstrip("\n").split("\n"))
                got = "".join("    > " + l + "\n" for l in output.rstrip("\n").split("\n"))
                if timed_out:
                    failures.append("%s: block did not end within %g s\n%s  output:\n%s" %
                                    (where, args.timeout, shown, got))
                elif status != 0:
                    failures.append("%s: block exited with status %d\n%s  output:\n%s" %
                                    (where, status, shown, got))
                elif b.expected is not None and \
                        not output_matches(b.expected, output.split("\n")):
                    want = "".join("    < " + l + "\n" for l in b.expected)
                    failures.append("%s: output differs\n%s  expected:\n%s  got:\n%s" %
                                    (where, shown, want, got))
                else:
                    print("ok   %s" % where)
        finally:
            if args.keep:
                print("scratch folder of %s: %s" % (path, workdir))
            else:
                shutil.rmtree(workdir, ignore_errors=True)

    for f in failures:
        print("FAIL " + f)
    print("%d blocks run, %d not runnable, %d failures" % (ran, skipped, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
