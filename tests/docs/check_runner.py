#!/usr/bin/env python3
"""Checks the doc block runner on fixtures: the sound page passes, and each
broken one fails with the message that names its fault."""
import os
import subprocess
import sys

runner, fixtures = sys.argv[1], sys.argv[2]
cases = [
    ("good.md", 0, "3 blocks run, 1 not runnable, 0 failures"),
    ("unmarked.md", 1, "shell block without <!-- runnable -->"),
    ("fails.md", 1, "block exited with status 1"),
    ("output.md", 1, "output differs"),
    ("slow.md", 1, "block did not end within 2 s"),
    ("man.1", 1, "example without"),
]
bad = 0
for name, status, needle in cases:
    done = subprocess.run([sys.executable, runner, "--timeout", "2",
                           os.path.join(fixtures, name)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != status or needle not in done.stdout:
        bad += 1
        print("FAIL %s: status %d (expected %d), output:\n%s" %
              (name, done.returncode, status, done.stdout))
    else:
        print("ok   %s: %s" % (name, needle))
sys.exit(1 if bad else 0)
