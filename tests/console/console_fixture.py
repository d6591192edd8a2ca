"""htsim on a pseudo-terminal with a control socket, and htpoll --serve on it:
what the console's HTTP and browser tests start. Ports are picked by htpoll
itself (--serve HOST:0) and read from the line it prints."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

PLANT_INT = "* stations of loop 1\nA : 01 02\nB : 01 03 05\n"


class Simulator:
    def __init__(self, htsim, work, extra=()):
        self.htsim = htsim
        self.socket = os.path.join(work, "plc.sock")
        self.process = subprocess.Popen(
            [htsim, "--station", "01:02", "--station", "01:03:05", "--control", self.socket,
             *extra],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.device = self.process.stdout.readline().strip()
        if not self.device.startswith("/dev/"):
            raise RuntimeError("htsim printed no device: %r" % self.device)
        deadline = time.time() + 10
        while not os.path.exists(self.socket):
            if time.time() > deadline:
                raise RuntimeError("htsim made no control socket")
            time.sleep(0.05)

    def ctl(self, *words):
        done = subprocess.run([self.htsim, "ctl", self.socket, *words], capture_output=True,
                              text=True, timeout=10)
        return done.returncode, (done.stdout + done.stderr).strip()

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Console:
    """htpoll --serve against a Simulator; `url` and `port` once it listens."""

    def __init__(self, htpoll, simulator, work, args=(), serve="127.0.0.1:0", gates=("AWR00010",),
                 period_ms=100, cwd=None):
        self.work = work
        self.int_file = os.path.join(work, "plant.INT")
        with open(self.int_file, "w") as f:
            f.write(PLANT_INT)
        self.log_path = os.path.join(work, "htpoll-%d.log" % time.monotonic_ns())
        self.log = open(self.log_path, "w+")
        self.process = subprocess.Popen(
            [htpoll, "-p", simulator.device, "--int", self.int_file, "--serve", serve,
             "-r", str(period_ms), "-t", "300", *args, *gates],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log, text=True,
            cwd=cwd)
        self.token = None
        deadline = time.time() + 20
        while True:
            text = self.stderr()
            found = re.search(r"console at http://([^/]+)/", text)
            token = re.search(r"console at http://[^/]+/\?token=([^ )]+)", text)
            if found:
                self.authority = found.group(1)
                self.port = int(self.authority.rsplit(":", 1)[1])
                self.url = "http://%s/" % self.authority
                self.token = token.group(1) if token else None
                return
            if self.process.poll() is not None or time.time() > deadline:
                raise RuntimeError("htpoll --serve did not start:\n" + text)
            time.sleep(0.05)

    def stderr(self):
        with open(self.log_path) as f:
            return f.read()

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        return self.process.returncode


def scratch():
    return tempfile.mkdtemp(prefix="console-test-")


def remove(path):
    shutil.rmtree(path, ignore_errors=True)
