"""A controller restart rehearsed with htsim ctl restart on one pseudo-terminal:
htpoll -l, -n and --serve occupy the station anew with --reoccupy, at most
three times in ten minutes, and never force a release without it.
Run as: recovery_test.py HTPOLL HTSIM"""
import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_fixture as fx  # noqa: E402

HTPOLL, HTSIM = sys.argv[1], sys.argv[2]
KEEPS_LOSING = "station A keeps losing its occupation: another master may hold it"


def wait_for(predicate, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    return None


def counter(sim, name):
    status, text = sim.ctl("stats")
    assert status == 0, text
    found = re.search(r"(?:^|\s)%s=(\d+)" % re.escape(name), text)
    assert found, name + " missing in: " + text
    return int(found.group(1))


class Polling:
    """htpoll -l (or -n) against the simulator, standard output and error
    in files of their own."""

    def __init__(self, sim, work, args):
        self.int_file = os.path.join(work, "plant.INT")
        with open(self.int_file, "w") as f:
            f.write(fx.PLANT_INT)
        stamp = time.monotonic_ns()
        self.out_path = os.path.join(work, "out-%d" % stamp)
        self.err_path = os.path.join(work, "err-%d" % stamp)
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.process = subprocess.Popen(
                [HTPOLL, "-p", sim.device, "--int", self.int_file, "-r", "50", "-t", "30",
                 *args, "AWR00010"], stdin=subprocess.DEVNULL, stdout=out, stderr=err)

    def out(self):
        with open(self.out_path) as f:
            return f.read()

    def err(self):
        with open(self.err_path) as f:
            return f.read()

    def reads(self):
        return len(re.findall(r"^AWR00010 +\d+ +0x", self.out(), re.M))

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Restarts(unittest.TestCase):
    def setUp(self):
        self.work = fx.scratch()
        self.sim = fx.Simulator(HTSIM, self.work)

    def tearDown(self):
        self.sim.stop()
        fx.remove(self.work)

    def restart_until(self, polling, restarts, expect):
        """Restarts station A `restarts` times, each once reads came back;
        the lines htpoll wrote by then."""
        for i in range(restarts):
            reads = polling.reads()
            self.assertTrue(wait_for(lambda: polling.reads() > reads), polling.err())
            self.assertEqual(self.sim.ctl("restart", "01:02"), (0, ""))
            self.assertTrue(wait_for(lambda: expect(i + 1) in polling.err()),
                            "%s\n%s" % (expect(i + 1), polling.err()))
        return polling.err()

    def test_reoccupy_brings_the_reads_back(self):
        cases = [("-l", ["-l", "--reoccupy"]), ("-n", ["-n", "100000", "--reoccupy"]),
                 ("-l, one read a gate", ["-l", "--no-plan", "--reoccupy"])]
        for what, args in cases:
            with self.subTest(what):
                polling = Polling(self.sim, self.work, args)
                try:
                    self.assertTrue(wait_for(lambda: polling.reads() > 0), polling.err())
                    released = counter(self.sim, "01:02.forced-releases")
                    self.restart_until(polling, 1, lambda n: "it lost its occupation; 1 time")
                    reads = polling.reads()
                    self.assertTrue(wait_for(lambda: polling.reads() > reads + 3), polling.err())
                    self.assertEqual(counter(self.sim, "01:02.forced-releases"), released + 1)
                    self.assertRegex(polling.err(), r"htpoll: station A occupied anew \(WarmStart\)"
                                     r" at \S+Z: it lost its occupation; 1 time in this run")
                    self.assertIn("station A occupied anew (WarmStart)", polling.out())
                finally:
                    polling.stop()

    def test_three_times_in_ten_minutes_at_most(self):
        polling = Polling(self.sim, self.work, ["-l", "--reoccupy"])
        try:
            self.assertTrue(wait_for(lambda: polling.reads() > 0), polling.err())
            released = counter(self.sim, "01:02.forced-releases")
            self.restart_until(polling, 3, lambda n: "its occupation; %d time" % n)
            self.assertNotIn(KEEPS_LOSING, polling.err())
            self.assertEqual(self.sim.ctl("restart"), (0, ""))
            self.assertTrue(wait_for(lambda: KEEPS_LOSING in polling.err()), polling.err())
            failures = polling.err().count("not occupied any more")
            self.assertTrue(wait_for(
                lambda: polling.err().count("not occupied any more") > failures + 3))
            self.assertEqual(counter(self.sim, "01:02.forced-releases"), released + 3)
            self.assertEqual(polling.err().count(KEEPS_LOSING), 1)
        finally:
            polling.stop()

    def test_without_reoccupy_no_release_is_forced(self):
        polling = Polling(self.sim, self.work, ["-l"])
        try:
            self.assertTrue(wait_for(lambda: polling.reads() > 0), polling.err())
            released = counter(self.sim, "01:02.forced-releases")
            self.assertEqual(self.sim.ctl("restart"), (0, ""))
            self.assertTrue(wait_for(
                lambda: polling.err().count("not occupied any more") >= 5), polling.err())
            self.assertIn("AWR00010: station A is not occupied any more (response code 04): the "
                          "controller was restarted or released it; occupy it anew with "
                          "--warm-start A, or poll with --reoccupy\n", polling.err())
            self.assertEqual(counter(self.sim, "01:02.forced-releases"), released)
            self.assertNotIn("occupied anew (WarmStart)", polling.err())
        finally:
            polling.stop()


def state(console):
    import http.client
    connection = http.client.HTTPConnection("127.0.0.1", console.port, timeout=20)
    connection.request("GET", "/api/state", headers={"Host": console.authority})
    text = connection.getresponse().read()
    connection.close()
    return json.loads(text)


def warm_start(console, station):
    import http.client
    connection = http.client.HTTPConnection("127.0.0.1", console.port, timeout=30)
    connection.request("POST", "/api/warm-start", body="station=" + station, headers={
        "Host": console.authority, "Origin": "http://" + console.authority,
        "Content-Type": "application/x-www-form-urlencoded"})
    response = connection.getresponse()
    text = response.read().decode()
    connection.close()
    return response.status, text.strip()


class ConsoleRecovery(unittest.TestCase):
    def setUp(self):
        self.work = fx.scratch()
        self.sim = fx.Simulator(HTSIM, self.work)

    def tearDown(self):
        self.sim.stop()
        fx.remove(self.work)

    def reads(self, console):
        gates = state(console)["gates"]
        return gates[0]["reads"] if gates else 0

    def test_serve_reoccupies_and_shows_it(self):
        console = fx.Console(HTPOLL, self.sim, self.work, args=("--reoccupy",))
        try:
            self.assertTrue(wait_for(lambda: self.reads(console) > 0))
            self.assertEqual(self.sim.ctl("restart"), (0, ""))
            station = wait_for(lambda: state(console)["stations"].get("A", {}).get(
                "reoccupied") == 1 and state(console)["stations"]["A"])
            self.assertTrue(station, state(console))
            reads = self.reads(console)
            self.assertTrue(wait_for(lambda: self.reads(console) > reads + 3))
            self.assertEqual(state(console)["stations"]["A"]["condition"], "ok")
            self.assertEqual(state(console)["health"], "ok")
        finally:
            console.stop()

    def test_warm_start_from_the_page(self):
        cases = [((), 403, False), (("--allow-writes",), 200, True)]
        for args, expected, forced in cases:
            with self.subTest(args=args):
                console = fx.Console(HTPOLL, self.sim, self.work, args=args)
                try:
                    self.assertTrue(wait_for(lambda: self.reads(console) > 0))
                    self.assertEqual(self.sim.ctl("restart"), (0, ""))
                    failure = wait_for(lambda: state(console)["stations"]["A"]["condition"] ==
                                       "not occupied" and state(console)["gates"][0]["failure"])
                    self.assertTrue(failure)
                    self.assertIn("or poll with --reoccupy or the page's warm-start button",
                                  failure)
                    released = counter(self.sim, "01:02.forced-releases")
                    status, text = warm_start(console, "A")
                    self.assertEqual(status, expected, text)
                    self.assertEqual(counter(self.sim, "01:02.forced-releases"),
                                     released + (1 if forced else 0))
                    if forced:
                        self.assertEqual(text, "warm start of station A: occupied anew")
                        reads = self.reads(console)
                        self.assertTrue(wait_for(lambda: self.reads(console) > reads + 3))
                        self.assertEqual(state(console)["stations"]["A"]["reoccupied"], 1)
                        self.assertRegex(console.stderr(), r"occupied anew \(WarmStart\) at \S+: "
                                         r"asked for from the page by 127\.0\.0\.1:\d+")
                finally:
                    console.stop()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
