"""The console over HTTP without a browser: who may do what, and malformed
requests. Run as: http_test.py HTPOLL HTSIM"""
import http.client
import json
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_fixture as fx  # noqa: E402

HTPOLL, HTSIM = sys.argv[1], sys.argv[2]


def request(console, method, path, body=None, headers=None, host=None):
    connection = http.client.HTTPConnection("127.0.0.1", console.port, timeout=20)
    all_headers = {"Host": host or console.authority}
    all_headers.update(headers or {})
    connection.request(method, path, body=body, headers=all_headers)
    response = connection.getresponse()
    text = response.read().decode("utf-8", "replace")
    connection.close()
    return response.status, text


def form_headers(console, origin=None):
    return {"Content-Type": "application/x-www-form-urlencoded",
            "Origin": origin if origin is not None else "http://" + console.authority}


def raw(console, data):
    """Bytes as sent, the answer's status line (empty when the server just closed)."""
    with socket.create_connection(("127.0.0.1", console.port), timeout=20) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        answer = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            answer += piece
    return answer.split(b"\r\n", 1)[0].decode("latin-1")


def wait_for(predicate, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


class ConsoleCase(unittest.TestCase):
    args = ()
    serve = "127.0.0.1:0"

    @classmethod
    def setUpClass(cls):
        cls.work = fx.scratch()
        cls.sim = fx.Simulator(HTSIM, cls.work)
        cls.sim.ctl("set", "WR0010", "0007")
        cls.console = fx.Console(HTPOLL, cls.sim, cls.work, args=cls.args, serve=cls.serve)

    @classmethod
    def tearDownClass(cls):
        cls.console.stop()
        cls.sim.stop()
        fx.remove(cls.work)

    def sim_word(self, gate="WR0010"):
        status, text = self.sim.ctl("get", gate)
        self.assertEqual(status, 0, text)
        return int(text.split()[-1], 16)


class ReadOnlyConsole(ConsoleCase):
    def test_page_and_state_are_served(self):
        status, text = request(self.console, "GET", "/")
        self.assertEqual(status, 200)
        self.assertIn("htpoll console", text)
        status, text = request(self.console, "GET", "/app.js")
        self.assertEqual(status, 200)
        self.assertIn("EventSource", text)
        self.assertTrue(wait_for(lambda: json.loads(
            request(self.console, "GET", "/api/state")[1])["gates"][0]["elements"] != []))
        state = json.loads(request(self.console, "GET", "/api/state")[1])
        self.assertEqual(state["gates"][0]["shown"], "AWR00010")
        self.assertEqual(state["gates"][0]["elements"][0][1], 7)
        self.assertFalse(state["writes"])

    def test_writes_are_off_by_default(self):
        before = self.sim_word()
        status, text = request(self.console, "POST", "/api/write", "gate=AWR00010&value=1234",
                               form_headers(self.console))
        self.assertEqual(status, 403, text)
        self.assertIn("--allow-writes", text)
        self.assertEqual(self.sim_word(), before)

    def test_host_header_is_checked(self):
        cases = [("evil.example:%d" % self.console.port, 421),
                 ("127.0.0.1:1", 421),
                 ("localhost:%d" % self.console.port, 200),
                 (self.console.authority, 200)]
        for host, expected in cases:
            with self.subTest(host=host):
                self.assertEqual(request(self.console, "GET", "/", host=host)[0], expected)

    def test_cross_origin_changes_are_refused(self):
        cases = [("http://evil.example", 403), ("", 403),
                 ("https://" + self.console.authority, 403),
                 ("http://" + self.console.authority + ".evil.example", 403),
                 ("null", 403)]
        for origin, expected in cases:
            with self.subTest(origin=origin):
                headers = form_headers(self.console, origin)
                if not origin:
                    del headers["Origin"]
                status, text = request(self.console, "POST", "/api/gates", "gate=AWR00020", headers)
                self.assertEqual(status, expected, text)
        state = json.loads(request(self.console, "GET", "/api/state")[1])
        self.assertNotIn("AWR00020", [g["shown"] for g in state["gates"]])
        # The same request from the page's own origin is taken.
        status, text = request(self.console, "POST", "/api/gates", "gate=AWR00021",
                               form_headers(self.console))
        self.assertEqual(status, 200, text)
        state = json.loads(request(self.console, "GET", "/api/state")[1])
        added = [g for g in state["gates"] if g["shown"] == "AWR00021"]
        self.assertEqual(len(added), 1)
        status, text = request(self.console, "POST", "/api/gates/remove",
                               "id=%d" % added[0]["id"], form_headers(self.console))
        self.assertEqual(status, 200, text)

    def test_malformed_requests_get_4xx(self):
        auth = self.console.authority
        cases = [
            ("GET", "/nothing", None, {}, 404),
            ("DELETE", "/", None, {}, 405),
            ("GET", "/api/write", None, {}, 405),
            ("GET", "/api/explain", None, {}, 400),
            ("GET", "/api/explain?gate=%ZZ", None, {}, 400),
            ("GET", "/api/explain?gate=" + "A" * 40, None, {}, 400),
            ("POST", "/api/gates", "gate=AWR%0010", form_headers(self.console), 400),
            ("POST", "/api/gates", "gate=", form_headers(self.console), 400),
            ("POST", "/api/gates", "gate=ZZZZ", form_headers(self.console), 422),
            ("POST", "/api/gates", "gate=A&gate=B", form_headers(self.console), 400),
            ("POST", "/api/gates", '{"gate":"AWR00010"}',
             dict(form_headers(self.console), **{"Content-Type": "application/json"}), 415),
            ("POST", "/api/gates/remove", "id=x", form_headers(self.console), 400),
            ("POST", "/api/gates/remove", "id=999999", form_headers(self.console), 404),
            ("POST", "/api/gates", "gate=" + "A" * 9000, form_headers(self.console), 413),
        ]
        for method, path, body, headers, expected in cases:
            with self.subTest(method=method, path=path, body=(body or "")[:40]):
                status, text = request(self.console, method, path, body, headers)
                self.assertEqual(status, expected, text)
        raw_cases = [
            (b"GARBAGE\r\n\r\n", "400"),
            (b"GET / HTTP/1.1\r\n\r\n", "400"),  # no Host
            (b"GET / HTTP/1.1\r\nHost: " + auth.encode() + b"\r\nContent-Length: x\r\n\r\n", "400"),
            (b"GET / HTTP/1.1\r\nHost: " + auth.encode() + b"\r\nX: " + b"y" * 9000 + b"\r\n\r\n",
             "431"),
            (b"GET /\x01 HTTP/1.1\r\nHost: " + auth.encode() + b"\r\n\r\n", "400"),
            (b"POST /api/write HTTP/1.1\r\nHost: " + auth.encode() +
             b"\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400"),
        ]
        for data, expected in raw_cases:
            with self.subTest(raw=data[:40]):
                self.assertIn(" " + expected + " ", raw(self.console, data) + " ")
        self.assertTrue(self.console.alive())
        self.assertEqual(self.sim_word(), 7)

    def test_a_taken_port_ends_htpoll_at_once(self):
        done = fx.subprocess.run(
            [HTPOLL, "-p", self.sim.device, "--int", self.console.int_file, "--serve",
             self.console.authority, "AWR00010"], capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("cannot listen on " + self.console.authority, done.stderr)
        self.assertTrue(self.console.alive())

    def test_explain_goes_through_the_driver(self):
        status, text = request(self.console, "GET", "/api/explain?gate=AWR0001G")
        self.assertEqual(status, 200, text)
        self.assertIn("AWR00001", text)
        self.assertIn("ignores 'G'", text)
        self.assertIn("station A is loop 01, unit 02", text)
        status, text = request(self.console, "GET", "/api/explain?gate=BWR00010")
        self.assertIn("station B is loop 01, unit 03, office 05", text)
        status, text = request(self.console, "GET", "/api/explain?gate=ZWR00010")
        self.assertEqual(status, 422, text)
        self.assertIn("Station 'Z' not defined in init file", text)
        status, text = request(self.console, "GET", "/api/explain?gate=AQQ00010")
        self.assertEqual(status, 422, text)
        self.assertIn("the driver refused gate 'AQQ00010'", text)


class WritingConsole(ConsoleCase):
    args = ("--allow-writes",)

    def test_a_write_reaches_the_simulator_and_is_logged(self):
        cases = [("AWR00010", "1234", 1234), ("AWR00010", "0x00FF", 255), ("AWR00010", "-1", 0xFFFF)]
        for gate, value, expected in cases:
            with self.subTest(value=value):
                status, text = request(self.console, "POST", "/api/write",
                                       "gate=%s&value=%s" % (gate, value),
                                       form_headers(self.console))
                self.assertEqual(status, 200, text)
                self.assertEqual(self.sim_word(), expected)
        log = self.console.stderr()
        self.assertRegex(log, r"write from 127\.0\.0\.1:\d+: AWR00010 = 1234: ok")

    def test_bad_writes_change_nothing(self):
        self.sim.ctl("set", "WR0011", "0042")
        cases = [("gate=AWR00011&value=70000", 400), ("gate=AWR00011&value=12abc", 400),
                 ("gate=AWR00011", 400), ("gate=AWR0001G&value=1", 422),
                 ("gate=ABR00010&value=2", 400)]
        for body, expected in cases:
            with self.subTest(body=body):
                status, text = request(self.console, "POST", "/api/write", body,
                                       form_headers(self.console))
                self.assertEqual(status, expected, text)
        self.assertEqual(self.sim_word("WR0011"), 0x42)
        status, text = request(self.console, "POST", "/api/write", "gate=AWR00011&value=5",
                               form_headers(self.console, "http://evil.example"))
        self.assertEqual(status, 403, text)
        self.assertEqual(self.sim_word("WR0011"), 0x42)


class OffLoopbackConsole(ConsoleCase):
    """Bound to every address: a token is made up, printed once, and needed."""
    serve = "0.0.0.0:0"
    args = ("--allow-writes",)

    def test_every_request_needs_the_token(self):
        token = self.console.token
        self.assertTrue(token and len(token) >= 16)
        cases = [("/", {}, 401), ("/app.js", {}, 401), ("/api/state", {}, 401),
                 ("/?token=wrong" + token[5:], {}, 401), ("/?token=" + token, {}, 200),
                 ("/api/state", {"X-Console-Token": token}, 200),
                 ("/api/state", {"X-Console-Token": token + "x"}, 401)]
        for path, headers, expected in cases:
            with self.subTest(path=path, headers=headers):
                self.assertEqual(request(self.console, "GET", path, headers=headers)[0], expected)
        # A write with the right origin but without the token is refused.
        before = self.sim_word()
        status, _ = request(self.console, "POST", "/api/write", "gate=AWR00010&value=99",
                            form_headers(self.console))
        self.assertEqual(status, 401)
        self.assertEqual(self.sim_word(), before)
        headers = dict(form_headers(self.console), **{"X-Console-Token": token})
        status, text = request(self.console, "POST", "/api/write", "gate=AWR00010&value=99",
                               headers)
        self.assertEqual(status, 200, text)
        self.assertEqual(self.sim_word(), 99)
        # Names are never this console's address, whatever they resolve to.
        status, _ = request(self.console, "GET", "/?token=" + token,
                            host="rebound.example:%d" % self.console.port)
        self.assertEqual(status, 421)


class TokenFileConsole(ConsoleCase):
    token = "s3cret-token-of-the-plant"

    @classmethod
    def setUpClass(cls):
        path = os.path.join(fx.tempfile.gettempdir(), "console-token-%d" % os.getpid())
        with open(path, "w") as f:
            f.write(cls.token + "\n")
        cls.args = ("--token-file", path)
        super().setUpClass()
        os.unlink(path)

    def test_loopback_with_a_token_file_needs_it(self):
        self.assertEqual(request(self.console, "GET", "/")[0], 401)
        self.assertEqual(request(self.console, "GET", "/?token=" + self.token)[0], 200)
        self.assertNotIn(self.token, self.console.stderr())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
