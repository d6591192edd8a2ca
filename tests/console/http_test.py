"""The console over HTTP without a browser: who may do what, and malformed
requests. Run as: http_test.py HTPOLL HTSIM"""
import http.client
import json
import os
import socket
import stat
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_fixture as fx  # noqa: E402

HTPOLL, HTSIM = sys.argv[1], sys.argv[2]


def exchange(console, method, path, body=None, headers=None, host=None, source=None):
    """The whole response: status, headers (as a message) and text."""
    connection = http.client.HTTPConnection("127.0.0.1", console.port, timeout=20,
                                            source_address=(source, 0) if source else None)
    all_headers = {"Host": host or console.authority}
    all_headers.update(headers or {})
    connection.request(method, path, body=body, headers=all_headers)
    response = connection.getresponse()
    text = response.read().decode("utf-8", "replace")
    connection.close()
    return response.status, response.headers, text


def request(console, method, path, body=None, headers=None, host=None):
    status, _, text = exchange(console, method, path, body, headers, host)
    return status, text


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
                 ("/?token=wrong" + token[5:], {}, 401), ("/?token=" + token, {}, 303),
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


class TokenInTheBrowser(ConsoleCase):
    """The page's first request with ?token= moves the token into a cookie
    that the page's scripts, style and event stream then carry."""
    serve = "0.0.0.0:0"
    args = ("--allow-writes",)

    def test_the_page_moves_the_token_into_a_cookie(self):
        token, port = self.console.token, self.console.port
        status, headers, _ = exchange(self.console, "GET", "/?token=" + token)
        self.assertEqual(status, 303)
        self.assertEqual(headers["Location"], "/")
        parts = [p.strip() for p in headers["Set-Cookie"].split(";")]
        self.assertEqual(parts[0], "htpoll_token_%d=%s" % (port, token))
        self.assertEqual(set(parts[1:]), {"Path=/", "HttpOnly", "SameSite=Strict"})
        self.assertEqual(headers["Referrer-Policy"], "no-referrer")
        cookie = {"Cookie": "other=1; htpoll_token_%d=%s" % (port, token)}
        for path in ("/", "/app.js", "/style.css", "/api/state"):
            with self.subTest(path=path):
                self.assertEqual(request(self.console, "GET", path, headers=cookie)[0], 200)
        refused = [{"Cookie": "htpoll_token_%d=%s" % (port, token[:-1] + "x")},
                   {"Cookie": "htpoll_token_%d=%s" % (port + 1, token)},
                   {"Cookie": "xhtpoll_token_%d=%s" % (port, token)}]
        for headers in refused:
            with self.subTest(cookie=headers["Cookie"]):
                self.assertEqual(request(self.console, "GET", "/app.js", headers=headers)[0], 401)
        # The event stream with the cookie: its first update arrives.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(("GET /events HTTP/1.1\r\nHost: %s\r\nCookie: %s\r\n\r\n" %
                       (self.console.authority, cookie["Cookie"])).encode())
            seen = b""
            while b"data: " not in seen:
                piece = s.recv(65536)
                self.assertTrue(piece, seen)
                seen += piece
            self.assertTrue(seen.startswith(b"HTTP/1.1 200"), seen[:100])
        # A page request with a wrong token is refused, not redirected.
        self.assertEqual(request(self.console, "GET", "/?token=" + "x" * 32)[0], 401)

    def test_api_takes_the_token_directly(self):
        token = self.console.token
        cases = [("/api/state?token=" + token, {}, 200),
                 ("/api/state", {"X-Console-Token": token}, 200),
                 ("/app.js?token=" + token, {}, 200)]
        for path, headers, expected in cases:
            with self.subTest(path=path):
                status, answer_headers, text = exchange(self.console, "GET", path,
                                                        headers=headers)
                self.assertEqual(status, expected, text)
                self.assertIsNone(answer_headers["Set-Cookie"])

    def test_a_change_carries_the_origin_of_its_own_host(self):
        port, token = self.console.port, self.console.token
        self.sim.ctl("set", "WR0014", "0001")
        cases = [("127.0.0.1:%d" % port, "http://127.0.0.2:%d" % port, 403),
                 ("192.0.2.2:%d" % port, "http://203.0.113.9:%d" % port, 403),
                 ("127.0.0.1:%d" % port, "http://[::1]:%d" % port, 403),
                 ("127.0.0.1:%d" % port, "http://127.0.0.1:%d" % (port + 1), 403),
                 ("127.0.0.1:%d" % port, "http://127.0.0.1", 403),
                 ("192.0.2.2:%d" % port, "http://192.0.2.2:%d" % port, 200)]
        for host, origin, expected in cases:
            with self.subTest(host=host, origin=origin):
                headers = {"Content-Type": "application/x-www-form-urlencoded", "Origin": origin,
                           "X-Console-Token": token}
                value = 0x100 + len(origin)
                status, text = request(self.console, "POST", "/api/write",
                                       "gate=AWR00014&value=%d" % value, headers, host=host)
                self.assertEqual(status, expected, text)
                self.assertEqual(self.sim_word("WR0014") == value, expected == 200)


class TokenFiles(unittest.TestCase):
    """--token-file as users get it wrong: a relative path, a file others
    can read, a token too long; and the made-up token printed once."""

    @classmethod
    def setUpClass(cls):
        cls.work = fx.scratch()
        cls.sim = fx.Simulator(HTSIM, cls.work)
        with open(os.path.join(cls.work, "plant.INT"), "w") as f:
            f.write(fx.PLANT_INT)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        fx.remove(cls.work)

    def write_token(self, name, text, mode):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write(text + "\n")
        os.chmod(path, mode)
        return path

    def test_token_files(self):
        good = "plant-token-0123456789"
        self.write_token("private.token", good, 0o600)
        self.write_token("shared.token", good, 0o644)
        self.write_token("long.token", "t" * 300, 0o600)
        self.write_token("longest.token", "t" * 128, 0o600)
        cases = [("private.token", True, None),
                 ("shared.token", True, "is readable by other users; chmod 600 it"),
                 ("longest.token", True, None),
                 ("long.token", False, "is longer than 128 characters")]
        for name, starts, message in cases:
            with self.subTest(name=name):
                args = ("--token-file", name)  # relative to where htpoll starts
                if not starts:
                    done = subprocess.run(
                        [HTPOLL, "-p", self.sim.device, "--int", "plant.INT",
                         "--serve", "0", *args, "AWR00010"], cwd=self.work,
                        capture_output=True, text=True, timeout=30)
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertIn(message, done.stderr)
                    continue
                console = fx.Console(HTPOLL, self.sim, self.work, args=args, cwd=self.work)
                try:
                    text = console.stderr()
                    if message:
                        self.assertIn("htpoll: warning: token file '", text)
                        self.assertIn(message, text)
                    else:
                        self.assertNotIn("warning", text)
                    with open(os.path.join(self.work, name)) as f:
                        token = f.read().strip()
                    self.assertEqual(request(console, "GET", "/api/state?token=" + token)[0], 200)
                    self.assertEqual(request(console, "GET", "/api/state")[0], 401)
                finally:
                    console.stop()

    def test_a_made_up_token_is_printed_once(self):
        console = fx.Console(HTPOLL, self.sim, self.work, serve="0.0.0.0:0")
        try:
            self.assertTrue(console.token and len(console.token) >= 16)
            self.assertEqual(console.stderr().count(console.token), 1, console.stderr())
        finally:
            console.stop()


class Trickle:
    """Connections that keep the console's table busy: silent ones, and
    slowloris ones that send a byte of a request every second."""

    def __init__(self, port):
        self.port = port
        self.sockets = []
        self.slow = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def open(self, source, count, slow=False):
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", self.port), timeout=5,
                                         source_address=(source, 0))
            self.sockets.append(s)
            if slow:
                self.slow.append(s)

    def run(self):
        request = b"GET / HTTP/1.1\r\nHost: x\r\n"
        sent = 0
        while not self.stop.wait(1.0):
            for s in self.slow:
                try:
                    s.send(request[sent % len(request):][:1])
                except OSError:
                    pass
            sent += 1

    def refused(self):
        """How many got 503 with a Retry-After (answered without a request)."""
        count = 0
        for s in self.sockets:
            s.settimeout(0.5)
            try:
                head = s.recv(4096)
            except (socket.timeout, OSError):
                continue
            if head.startswith(b"HTTP/1.1 503") and b"\r\nRetry-After: " in head:
                count += 1
        return count

    def close(self):
        self.stop.set()
        if self.thread.is_alive():
            self.thread.join(5)
        for s in self.sockets:
            s.close()


class ConnectionsThatCannotStarve(ConsoleCase):
    """Silent and slowloris clients never keep a request with the token out."""
    serve = "0.0.0.0:0"

    def answered_within(self, seconds):
        begin = time.monotonic()
        status, _, text = exchange(self.console, "GET", "/api/state",
                                   headers={"X-Console-Token": self.console.token},
                                   source="127.0.0.1")
        took = time.monotonic() - begin
        self.assertEqual(status, 200, text)
        self.assertLess(took, seconds)
        return took

    def test_a_request_with_the_token_gets_through(self):
        # From one address the limit per address answers 503; from several
        # the full table drops its oldest connection without a request.
        cases = [("one address", [("127.0.0.2", 32, False), ("127.0.0.2", 8, True)], 24),
                 ("several addresses", [("127.0.0.2", 8, False), ("127.0.0.3", 8, False),
                                        ("127.0.0.4", 8, False), ("127.0.0.5", 8, False),
                                        ("127.0.0.6", 8, True)], 0)]
        for what, groups, refused in cases:
            with self.subTest(what):
                trickle = Trickle(self.console.port)
                try:
                    trickle.thread.start()
                    for source, count, slow in groups:
                        trickle.open(source, count, slow)
                    self.answered_within(1.0)
                    if refused:
                        self.assertEqual(trickle.refused(), refused)
                finally:
                    trickle.close()

    def test_a_request_must_arrive_in_a_few_seconds(self):
        trickle = Trickle(self.console.port)
        try:
            trickle.thread.start()
            trickle.open("127.0.0.7", 1)
            trickle.open("127.0.0.7", 1, slow=True)
            for s in trickle.sockets:
                s.settimeout(15)
                begin = time.monotonic()
                closed = False
                try:
                    while s.recv(4096):
                        pass
                    closed = True
                except ConnectionResetError:
                    closed = True
                self.assertTrue(closed)
                self.assertLess(time.monotonic() - begin, 10)
        finally:
            trickle.close()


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
        self.assertEqual(request(self.console, "GET", "/?token=" + self.token)[0], 303)
        self.assertEqual(request(self.console, "GET", "/api/state?token=" + self.token)[0], 200)
        self.assertNotIn(self.token, self.console.stderr())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
