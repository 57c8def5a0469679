#!/usr/bin/env python3
"""End-to-end tests of ruxo-server as a service manager runs it: its log as JSON lines,
its notices to systemd (a datagram socket the test binds stands in for the manager),
its health routes, and its admin listener's metrics, read with Prometheus's own parser,
with the memory store and with a redis-server of the test's own (those tests are
skipped when redis-server is not installed).

Usage: server_ops_test.py PATH_TO_RUXO_SERVER PATH_TO_RUXO [unittest args]

Every server listens on a port the kernel picks; every wait has a time-out; every
child process is stopped and reaped by the test that started it.
"""

import base64
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from redis_server import RedisServer, die_with_parent, reap, wait_until

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    # A Python of its own (pyenv, a virtualenv) does not see Debian's packages, where
    # python3-prometheus-client is: the pure-Python module is taken from there.
    sys.path.append("/usr/lib/python3/dist-packages")
    from prometheus_client.parser import text_string_to_metric_families

SERVER = None
CLIENT = None
WAIT = 20  # seconds: the bound of every wait
TIMESTAMP = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")


class Server:
    """A ruxo-server child on 127.0.0.1:0 whose standard error is collected line by line."""

    def __init__(self, *flags, env=None):
        self.proc = subprocess.Popen(
            [SERVER, "-listen", "127.0.0.1:0", *flags], preexec_fn=die_with_parent,
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read_log, daemon=True)
        self.reader.start()
        address = self.wait_for_line(lambda line: re.search(
            r"listening on http://127\.0\.0\.1:(\d+)", line))
        if not address:
            reap(self.proc, signal.SIGKILL)
            raise AssertionError("ruxo-server did not start: %r" % self.lines)
        self.port = int(address.group(1))
        self.admin_port = None
        if "-admin-listen" in flags:
            admin = self.wait_for_line(lambda line: re.search(
                r"admin listener on http://127\.0\.0\.1:(\d+)", line))
            if not admin:
                reap(self.proc, signal.SIGKILL)
                raise AssertionError("no admin listener: %r" % self.lines)
            self.admin_port = int(admin.group(1))

    def _read_log(self):
        for line in self.proc.stderr:
            with self.changed:
                self.lines.append(line.decode(errors="replace").rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def wait_for_line(self, check, timeout=WAIT):
        """The first true `check(line)` of a line logged so far or within `timeout`."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for line in self.lines:
                    found = check(line)
                    if found:
                        return found
                left = deadline - time.monotonic()
                if left <= 0 or not self.reader.is_alive():
                    return None
                self.changed.wait(left)

    def exited(self):
        """Waits for the process to end by itself (after a signal the test sent); its status."""
        try:
            self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            pass
        return self.stop(signal.SIGKILL)

    def stop(self, sig=signal.SIGTERM):
        status = reap(self.proc, sig)
        self.reader.join(WAIT)
        self.proc.stderr.close()
        return status

    def request(self, method, path, body=None, headers=None, port=None):
        conn = http.client.HTTPConnection("127.0.0.1", port or self.port, timeout=WAIT)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()


class OpsTest(unittest.TestCase):
    def start(self, *flags, env=None):
        server = Server(*flags, env=env)
        self.addCleanup(server.stop)
        return server


class JsonLogTest(OpsTest):
    REQUEST_FIELDS = {"ts", "client", "method", "path", "status", "in", "out", "ms"}

    def test_every_line_is_a_json_object_and_none_holds_a_key_or_token(self):
        folder = tempfile.TemporaryDirectory(prefix="ruxo-log-")
        self.addCleanup(folder.cleanup)
        token = "create-token-%s" % os.urandom(8).hex()
        with open(os.path.join(folder.name, "tokens"), "w") as tokens:
            tokens.write(token + "\n")
        server = self.start("-log-format", "json", "-create-token", tokens.name)

        def basic(password):
            return {"Authorization": "Basic " + base64.b64encode(
                ("ci:" + password).encode()).decode()}
        self.assertEqual(server.request("POST", "/api/streams", b"{}", basic(token[::-1]))[0], 401)
        status, _, body = server.request("POST", "/api/streams", b'{"title":"json log"}',
                                         basic(token))
        self.assertEqual(status, 201, body)
        stream = json.loads(body)
        key, path = stream["key"], "/s/%s" % stream["id"]
        status, _, _ = server.request("PUT", path + "?keepopen=1", b"hello\n",
                                      {"X-Ruxo-Key": key})
        self.assertEqual(status, 200)

        # A viewer that goes away mid-feed: its line has a reason.
        viewer = socket.create_connection(("127.0.0.1", server.port), WAIT)
        viewer.settimeout(WAIT)
        viewer.sendall(b"GET %s/events HTTP/1.1\r\nHost: x\r\n\r\n" % path.encode())
        received = b""
        want = base64.b64encode(b"hello\n")
        while want not in received:
            piece = viewer.recv(4096)
            self.assertTrue(piece, "the feed closed before the output came")
            received += piece
        viewer.close()
        self.assertTrue(server.wait_for_line(lambda line: "/events" in line),
                        "the viewer's request was not logged: %r" % server.lines)

        self.assertEqual(server.request("PUT", path, b"x", {"X-Ruxo-Key": "0" * 32})[0], 403)
        # A key in the query is never logged: the path goes without it.
        self.assertEqual(server.request("GET", path + "/raw?key=" + key)[0], 200)
        self.assertEqual(server.request("POST", path + "/end", b'{"exit":0}',
                                        {"X-Ruxo-Key": key})[0], 204)
        self.assertEqual(server.stop(), 0)

        requests, messages = [], []
        for line in server.lines:
            entry = json.loads(line)
            self.assertIsInstance(entry, dict, line)
            self.assertRegex(entry["ts"], TIMESTAMP)
            for secret in (key, token, token[::-1]):
                self.assertNotIn(secret, line)
            if "msg" in entry:
                self.assertEqual(set(entry), {"ts", "msg"}, line)
                messages.append(entry["msg"])
                continue
            self.assertIn(set(entry) - self.REQUEST_FIELDS, (set(), {"reason"}), line)
            self.assertLessEqual(self.REQUEST_FIELDS, set(entry), line)
            for field in ("status", "in", "out"):
                self.assertIsInstance(entry[field], int, line)
            self.assertIsInstance(entry["ms"], (int, float), line)
            self.assertEqual(entry["client"], "127.0.0.1")
            requests.append(entry)

        self.assertEqual(messages[0], "listening on http://127.0.0.1:%d" % server.port)
        self.assertEqual(messages[-1], "stopped")
        seen = sorted((e["method"], e["path"], e["status"], e.get("reason")) for e in requests)
        self.assertEqual(seen, sorted([
            ("POST", "/api/streams", 401, None),
            ("POST", "/api/streams", 201, None),
            ("PUT", path, 200, None),
            ("GET", path + "/events", 200, "closed by viewer"),
            ("PUT", path, 403, None),
            ("GET", path + "/raw", 200, None),
            ("POST", path + "/end", 204, None),
        ]))
        upload = next(e for e in requests if e["method"] == "PUT" and e["status"] == 200)
        self.assertEqual(upload["in"], len(b"hello\n"))

    def test_a_bad_format_is_refused_at_start(self):
        done = subprocess.run([SERVER, "-log-format", "xml"], capture_output=True, timeout=WAIT)
        self.assertEqual(done.returncode, 2)
        self.assertIn(b"-log-format must be text or json", done.stderr)


class NotifyTest(OpsTest):
    def test_ready_watchdog_and_stopping_reach_the_manager(self):
        folder = tempfile.TemporaryDirectory(prefix="ruxo-notify-")
        self.addCleanup(folder.cleanup)
        addresses = [("path", os.path.join(folder.name, "notify")),
                     ("abstract", "@ruxo-notify-%d" % os.getpid())]
        for kind, address in addresses:
            with self.subTest(address=kind):
                self.check_notices(address)

    def check_notices(self, address):
        manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(manager.close)
        manager.bind("\0" + address[1:] if address.startswith("@") else address)
        notices = []

        def wait_for(state, count=1):
            """Notices until `count` of them are `state`; fails after WAIT seconds."""
            deadline = time.monotonic() + WAIT
            while notices.count(state) < count:
                manager.settimeout(max(deadline - time.monotonic(), 0.01))
                try:
                    notices.append(manager.recv(4096).decode())
                except socket.timeout:
                    self.fail("no %s from the server, only %r" % (state, notices))

        env = dict(os.environ, NOTIFY_SOCKET=address, WATCHDOG_USEC="200000")
        env.pop("WATCHDOG_PID", None)
        server = self.start(env=env)
        wait_for("READY=1")
        # Ready means the port answers.
        status, _, _ = server.request("GET", "/")
        self.assertEqual(status, 200)
        # Pings every 100 ms, again and again.
        wait_for("WATCHDOG=1", 3)
        server.proc.send_signal(signal.SIGTERM)
        wait_for("STOPPING=1")
        self.assertEqual(server.exited(), 0)
        self.assertLess(notices.index("READY=1"), notices.index("STOPPING=1"))
        self.assertEqual(set(notices), {"READY=1", "STOPPING=1", "WATCHDOG=1"}, notices)
        self.assertEqual(notices.count("READY=1"), 1, notices)


def read_answer(sock, head_only=False):
    """One answer on a keep-alive connection: (status, headers, body); None if it closed.
    The answer to HEAD (`head_only`) has no body, whatever its Content-Length says."""
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            piece = sock.recv(4096)
        except ConnectionResetError:
            piece = b""
        if not piece:
            return None
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = dict(line.split(": ", 1) for line in lines[1:])
    length = 0 if head_only else int(headers.get("Content-Length", 0))
    while len(body) < length:
        piece = sock.recv(4096)
        if not piece:
            return None
        body += piece
    return int(lines[0].split()[1]), headers, body


def ask(sock, method, path):
    """Sends a request on the open connection and reads its answer (None: it closed)."""
    try:
        sock.sendall(b"%s %s HTTP/1.1\r\nHost: x\r\n\r\n" % (method.encode(), path.encode()))
    except (BrokenPipeError, ConnectionResetError):
        return None
    return read_answer(sock, method == "HEAD")


class HealthTest(OpsTest):
    def test_live_and_ready_with_the_memory_store(self):
        server = self.start()
        sock = socket.create_connection(("127.0.0.1", server.port), WAIT)
        self.addCleanup(sock.close)
        sock.settimeout(WAIT)
        cases = [("GET", "/livez", b"ok\n"), ("GET", "/readyz", b"ready\n"),
                 ("HEAD", "/livez", b""), ("HEAD", "/readyz", b"")]
        for method, path, body in cases:
            with self.subTest(request=(method, path)):
                answer = ask(sock, method, path)
                self.assertIsNotNone(answer, "the connection closed")
                status, headers, got = answer
                self.assertEqual((status, got), (200, body))
                self.assertEqual(headers["Cache-Control"], "no-store")
                self.assertEqual(headers["Content-Length"],
                                 str(len(b"ready\n" if path == "/readyz" else b"ok\n")))
        # Only those two paths: nothing that looks like them.
        for path in ("/livez/", "/readyz/x", "/healthz"):
            self.assertEqual(server.request("GET", path)[0], 404, path)

    def test_not_ready_once_a_stop_begins(self):
        server = self.start()
        sock = socket.create_connection(("127.0.0.1", server.port), WAIT)
        self.addCleanup(sock.close)
        sock.settimeout(WAIT)
        self.assertEqual(ask(sock, "GET", "/readyz")[:1], (200,))
        server.proc.send_signal(signal.SIGTERM)
        self.assertTrue(server.wait_for_line(lambda line: "draining" in line))
        # The open connection is asked again: a stopping server is never ready. (With
        # nothing to drain the stop closes it soon; while it is open it answers 503.)
        answer = ask(sock, "GET", "/readyz")
        if answer is not None:
            self.assertEqual((answer[0], answer[2]), (503, b"not ready\n"))
        self.assertEqual(server.exited(), 0)


@unittest.skipIf(shutil.which("redis-server") is None or shutil.which("redis-cli") is None,
                 "redis-server is not installed")
class HealthRedisTest(OpsTest):
    def test_not_ready_while_the_store_is_down(self):
        folder = tempfile.TemporaryDirectory(prefix="ruxo-health-")
        self.addCleanup(folder.cleanup)
        redis = RedisServer(os.path.join(folder.name, "redis"), append_only=False)
        self.addCleanup(redis.kill)
        server = self.start("-store", redis.url())

        def readiness(want):
            """Waits until /readyz answers `want`; returns the last answer."""
            last = []

            def check():
                last[:] = [server.request("GET", "/readyz")[::2]]
                return last[0][0] == want
            wait_until(check, WAIT, 0.05)
            return last[0]

        self.assertEqual(readiness(200), (200, b"ready\n"))
        redis.stop()
        self.assertEqual(readiness(503), (503, b"not ready\n"))
        self.assertEqual(server.request("GET", "/livez")[::2], (200, b"ok\n"))
        redis.restart()
        self.assertEqual(readiness(200), (200, b"ready\n"))


# ---- the drain after SIGTERM -------------------------------------------------------------

# A command that prints a line every 100 ms, `count` of them, then exits with 7.
COMMAND = 'for i in $(seq 1 %d); do echo "line $i"; sleep 0.1; done; exit 7'


class Lines:
    """The lines of a child's pipe, read on a thread of their own."""

    def __init__(self, pipe):
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self.reader.start()

    def _read(self, pipe):
        for line in pipe:
            with self.changed:
                self.lines.append(line.decode(errors="replace"))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def wait_for(self, pattern):
        """The match of `pattern` in a line, waiting up to WAIT seconds; None if none."""
        deadline = time.monotonic() + WAIT
        with self.changed:
            while True:
                for line in self.lines:
                    match = re.search(pattern, line)
                    if match:
                        return match
                left = deadline - time.monotonic()
                if left <= 0 or not self.reader.is_alive():
                    return None
                self.changed.wait(left)


class Feed:
    """GET /s/{id}/events, read on a thread of its own: the bytes of its data events and
    its end event."""

    def __init__(self, port, stream_id):
        self.data = bytearray()
        self.end = None
        self.changed = threading.Condition()
        self.sock = socket.create_connection(("127.0.0.1", port), WAIT)
        self.sock.settimeout(2 * WAIT)
        self.sock.sendall(b"GET /s/%s/events HTTP/1.1\r\nHost: x\r\n\r\n" % stream_id.encode())
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        try:
            with self.sock.makefile("rb") as feed:
                kind, data = "message", []
                for line in feed:
                    line = line.rstrip(b"\n")
                    if line.startswith(b"event: "):
                        kind = line[7:].decode()
                    elif line.startswith(b"data: "):
                        data.append(line[6:])
                    elif not line and data:
                        value = json.loads(b"\n".join(data))
                        with self.changed:
                            if kind == "end":
                                self.end = value
                            elif kind == "message":
                                self.data += base64.b64decode(value["b"])
                            self.changed.notify_all()
                        kind, data = "message", []
        except OSError:
            pass
        finally:
            self.sock.close()
            with self.changed:
                self.changed.notify_all()

    def wait_for(self, check):
        """Waits up to WAIT seconds for `check(self)` to be true; returns it."""
        deadline = time.monotonic() + WAIT
        with self.changed:
            while not check(self):
                left = deadline - time.monotonic()
                if left <= 0 or not self.reader.is_alive():
                    break
                self.changed.wait(left)
            return check(self)

    def join(self):
        self.reader.join(WAIT)
        return not self.reader.is_alive()


def open_upload(port, stream, first):
    """A chunked PUT into `stream` whose body never ends: its socket, `first` sent."""
    sock = socket.create_connection(("127.0.0.1", port), WAIT)
    sock.settimeout(WAIT)
    sock.sendall(b"PUT /s/%s HTTP/1.1\r\nHost: x\r\nX-Ruxo-Key: %s\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n"
                 % (stream["id"].encode(), stream["key"].encode(), len(first), first))
    return sock


def closed_by_peer(sock):
    """Whether the peer closed `sock`: it reads the end (or a reset) within WAIT seconds."""
    try:
        while sock.recv(4096):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


class DrainTest(OpsTest):
    def create(self, server):
        status, _, body = server.request("POST", "/api/streams", b"{}")
        self.assertEqual(status, 201, body)
        return json.loads(body)

    def running_upload(self, server):
        """A never-ending upload the server holds, and a viewer of its stream."""
        stream = self.create(server)
        upload = open_upload(server.port, stream, b"forever\n")
        self.addCleanup(upload.close)
        feed = Feed(server.port, stream["id"])
        self.assertTrue(feed.wait_for(lambda f: f.data == b"forever\n"), feed.data)
        return upload, feed

    def test_a_running_command_ends_with_its_own_status_and_then_the_server(self):
        # ruxo run ends its stream by an end call on a new connection after its upload;
        # pipe mode by the end of its upload's body.
        cases = [("run", [CLIENT, "run", "-server", "%s", "--", "sh", "-c", COMMAND % 30],
                  7, (7, "eof")),
                 ("pipe", ["sh", "-c", "(%s) | exec %s -server %%s" % (COMMAND % 30, CLIENT)],
                  0, (None, "eof"))]
        for mode, argv, status, end in cases:
            with self.subTest(mode=mode):
                self.check_drain_of_a_running_client(argv, status, end)

    def check_drain_of_a_running_client(self, argv, want_status, want_end):
        server = self.start("-threads", "4", "-admin-listen", "127.0.0.1:0")
        base = "http://127.0.0.1:%d" % server.port
        # Connections opened before the signal, and left open; a stream made before it.
        probe = socket.create_connection(("127.0.0.1", server.port), WAIT)
        self.addCleanup(probe.close)
        probe.settimeout(WAIT)
        self.assertEqual(ask(probe, "GET", "/readyz")[::2], (200, b"ready\n"))
        creator = socket.create_connection(("127.0.0.1", server.port), WAIT)
        self.addCleanup(creator.close)
        creator.settimeout(WAIT)
        unused = self.create(server)

        client = subprocess.Popen(
            [word.replace("%s", base) for word in argv], preexec_fn=die_with_parent,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: (reap(client, signal.SIGKILL), client.stderr.close()))
        said = Lines(client.stderr)
        url = said.wait_for(r"/s/([0-9a-f]+)")
        self.assertIsNotNone(url, said.lines)
        feed = Feed(server.port, url.group(1))
        self.assertTrue(feed.wait_for(lambda f: b"line 3\n" in f.data), feed.data)

        server.proc.send_signal(signal.SIGTERM)
        self.assertTrue(server.wait_for_line(lambda line: "draining" in line), server.lines)
        # Not ready, on the connection kept open, which then closes.
        status, headers, body = ask(probe, "GET", "/readyz")
        self.assertEqual((status, body, headers["Connection"]), (503, b"not ready\n", "close"))
        # New work is refused, on an open connection and on a new one alike: a create, an
        # upload, an event feed.
        fresh = socket.create_connection(("127.0.0.1", server.port), WAIT)
        self.addCleanup(fresh.close)
        fresh.settimeout(WAIT)
        upload = (b"PUT /s/%s HTTP/1.1\r\nHost: x\r\nX-Ruxo-Key: %s\r\nContent-Length: 2\r\n\r\nx\n"
                  % (unused["id"].encode(), unused["key"].encode()))
        create = b"POST /api/streams HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"
        for sock, request in ((creator, create), (fresh, upload)):
            sock.sendall(request)
            status, headers, body = read_answer(sock)
            self.assertEqual((status, headers["Connection"]), (503, "close"), body)
            self.assertGreaterEqual(int(headers["Retry-After"]), 1)
        self.assertEqual(feed_status(server.port, url.group(1)), 503)
        # The admin listener stays, for the load balancer's checks and the scrapes: the
        # drain's upload is still counted.
        self.assertEqual(server.request("GET", "/readyz", port=server.admin_port)[0], 503)
        self.assertEqual(value(scrape(server), "ruxo_uploads_active"), 1)

        # The command runs to its end, and the client ends with its own status.
        self.assertEqual(client.wait(WAIT), want_status, said.lines)
        self.assertTrue(feed.join())
        self.assertEqual((feed.end["exit"], feed.end["reason"]), want_end)
        self.assertEqual(bytes(feed.data), b"".join(b"line %d\n" % i for i in range(1, 31)))
        # Then the server stops by itself.
        self.assertEqual(server.exited(), 0)
        self.assertTrue(server.wait_for_line(lambda line: line.endswith("drained")), server.lines)

    def test_drain_timeout_cuts_what_still_uploads(self):
        server = self.start("-drain-timeout", "1s")
        upload, feed = self.running_upload(server)
        signalled = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        self.assertTrue(closed_by_peer(upload), "the upload was not cut")
        self.assertEqual(server.exited(), 0)
        self.assertGreaterEqual(time.monotonic() - signalled, 1)
        self.assertTrue(server.wait_for_line(
            lambda line: "drain time over: cutting 1 running upload" in line), server.lines)
        # The viewer heard the end before the server went.
        self.assertTrue(feed.join())
        self.assertEqual((feed.end["exit"], feed.end["reason"]), (None, "shutdown"))

    def test_a_signal_during_the_drain_or_sigint_stops_at_once(self):
        for signals in ((signal.SIGTERM, signal.SIGTERM), (signal.SIGTERM, signal.SIGINT),
                        (signal.SIGINT,)):
            with self.subTest(signals=[s.name for s in signals]):
                server = self.start()  # a drain of a minute
                upload, feed = self.running_upload(server)
                for sig in signals:
                    server.proc.send_signal(sig)
                    word = "draining" if sig == signal.SIGTERM and sig == signals[0] \
                        else "shutting down"
                    self.assertTrue(server.wait_for_line(lambda line: word in line), server.lines)
                self.assertEqual(server.exited(), 0)
                self.assertTrue(closed_by_peer(upload))
                self.assertTrue(feed.join())
                self.assertEqual(feed.end["reason"], "shutdown")

    def test_no_drain_time_stops_at_once(self):
        server = self.start("-drain-timeout", "0")
        upload, feed = self.running_upload(server)
        server.proc.send_signal(signal.SIGTERM)
        self.assertEqual(server.exited(), 0)
        self.assertTrue(server.wait_for_line(lambda line: "shutting down" in line), server.lines)
        self.assertTrue(feed.join())
        self.assertEqual(feed.end["reason"], "shutdown")


def feed_status(port, stream_id):
    """The status of a new event feed's answer."""
    with socket.create_connection(("127.0.0.1", port), WAIT) as sock:
        sock.settimeout(WAIT)
        sock.sendall(b"GET /s/%s/events HTTP/1.1\r\nHost: x\r\n\r\n" % stream_id.encode())
        head = b""
        while b"\r\n" not in head:
            piece = sock.recv(4096)
            if not piece:
                return None
            head += piece
        return int(head.split()[1])
def scrape(server):
    """The admin listener's /metrics: {(sample name, sorted labels): value}, as parsed by
    Prometheus's own client library; checks the answer's type first."""
    status, headers, body = server.request("GET", "/metrics", port=server.admin_port)
    assert status == 200, (status, body)
    assert headers["Content-Type"].startswith("text/plain; version=0.0.4"), headers
    samples = {}
    for family in text_string_to_metric_families(body.decode()):
        for sample in family.samples:
            samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return samples


def value(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))))


class RawFeed:
    """An event feed read on its own socket: what came after the answer's head."""

    def __init__(self, server, stream):
        self.sock = socket.create_connection(("127.0.0.1", server.port), WAIT)
        self.sock.settimeout(WAIT)
        self.sock.sendall(b"GET /s/%s/events HTTP/1.1\r\nHost: x\r\n\r\n" % stream.encode())
        self.body = b""
        data = b""
        while b"\r\n\r\n" not in data:
            piece = self.sock.recv(4096)
            assert piece, "the feed closed before its head"
            data += piece
        head, _, self.body = data.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200"), head

    def read_until(self, text):
        """Reads until `text` has come, or the feed closes; True if it came."""
        while text not in self.body:
            piece = self.sock.recv(65536)
            if not piece:
                return False
            self.body += piece
        return True

    def read_to_close(self):
        while True:
            piece = self.sock.recv(65536)
            if not piece:
                return
            self.body += piece

    def close(self):
        self.sock.close()


def chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


class MetricsWorkload:
    """Runs a known workload against a server with an admin listener and checks what its
    metrics say of it: a refused create, two viewers, a chunked upload they watch."""

    CHUNKS = [b"first line\n", b"second line\n", b"third\nand fourth\n"]

    def run(self, test, server):
        status, _, body = server.request("POST", "/api/streams", body=b"{}")
        test.assertEqual(status, 201, body)
        created = json.loads(body)
        # -create-rate 2: the second create is let through, the third refused.
        test.assertEqual(server.request("POST", "/api/streams", body=b"{}")[0], 201)
        test.assertEqual(server.request("POST", "/api/streams", body=b"{}")[0], 429)

        feeds = [RawFeed(server, created["id"]) for _ in range(2)]
        for feed in feeds:
            test.addCleanup(feed.close)
        test.assertTrue(wait_until(lambda: value(scrape(server), "ruxo_viewers") == 2, WAIT),
                        "the two feeds are not counted")

        upload = socket.create_connection(("127.0.0.1", server.port), WAIT)
        test.addCleanup(upload.close)
        upload.settimeout(WAIT)
        upload.sendall(("PUT /s/%s HTTP/1.1\r\nHost: x\r\nX-Ruxo-Key: %s\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n" % (created["id"], created["key"]))
                       .encode() + chunk(self.CHUNKS[0]))
        # Both viewers hold the first piece, and so keep up, before the rest comes: its
        # delivery to each is measured.
        for feed in feeds:
            test.assertTrue(feed.read_until(b"data: "), feed.body)
        upload.sendall(b"".join(chunk(c) for c in self.CHUNKS[1:]) + b"0\r\n\r\n")
        test.assertEqual(read_answer(upload)[0], 200)
        for feed in feeds:
            feed.read_to_close()
            test.assertIn(b"event: end", feed.body)
        test.assertTrue(wait_until(lambda: value(scrape(server), "ruxo_viewers") == 0, WAIT),
                        "the ended feeds are still counted")

        # A request is counted once its answer is written, which its client may have read
        # before the server's thread comes back to count it.
        want = {("create", "201"): 2, ("create", "429"): 1, ("events", "200"): 2,
                ("upload", "200"): 1}
        counted = lambda found: {key: value(found, "ruxo_http_requests_total", route=key[0],
                                            code=key[1]) for key in want}
        test.assertTrue(wait_until(lambda: counted(scrape(server)) == want, WAIT),
                        counted(scrape(server)))
        samples = scrape(server)
        uploaded = sum(len(c) for c in self.CHUNKS)
        test.assertEqual(counted(samples), want)
        test.assertEqual(value(samples, "ruxo_upload_bytes_total"), uploaded)
        test.assertEqual(value(samples, "ruxo_upload_chunks_total"), len(self.CHUNKS))
        test.assertEqual(value(samples, "ruxo_uploads_active"), 0)
        test.assertEqual(value(samples, "ruxo_refusals_total", reason="rate"), 1)
        test.assertEqual(value(samples, "ruxo_refusals_total", reason="token"), 0)
        test.assertEqual(value(samples, "ruxo_viewers_dropped_total", reason="fell_behind"), 0)
        # Each feed's body is its retry line, then the events counted.
        retry = len(b"retry: 1000\n\n")
        test.assertEqual(value(samples, "ruxo_event_bytes_sent_total"),
                         sum(len(feed.body) - retry for feed in feeds))
        events = sum(feed.body.count(b"\n\n") - 1 for feed in feeds)
        test.assertEqual(value(samples, "ruxo_events_sent_total"), events)
        # At least the pieces that came after the first, once to each viewer.
        delivered = value(samples, "ruxo_delivery_seconds_count")
        test.assertGreaterEqual(delivered, 2)
        test.assertEqual(value(samples, "ruxo_delivery_seconds_bucket", le="+Inf"), delivered)
        test.assertGreater(value(samples, "ruxo_memory_budget_bytes"), 0)
        test.assertGreater(value(samples, "process_resident_memory_bytes"), 0)
        test.assertGreater(value(samples, "process_open_fds"), 0)
        test.assertGreater(value(samples, "process_start_time_seconds"), 1.5e9)
        test.assertIsNotNone(value(samples, "process_cpu_seconds_total"))
        test.assertIsNotNone(value(samples, "process_max_fds"))
        return samples, created


class MetricsTest(OpsTest):
    def start_with_admin(self, *flags):
        return self.start("-admin-listen", "127.0.0.1:0", "-create-rate", "2", *flags)

    def test_metrics_tell_a_known_workload_with_the_memory_store(self):
        server = self.start_with_admin("-threads", "3")
        samples, _ = MetricsWorkload().run(self, server)
        self.assertEqual(len([key for key in samples if key[0] == "ruxo_build_info"]), 1)
        info = next(dict(key[1]) for key in samples if key[0] == "ruxo_build_info")
        self.assertEqual(info["store"], "memory")
        self.assertTrue(info["version"])
        # The stream ended with its upload; the other one never started.
        self.assertEqual(value(samples, "ruxo_streams_ended"), 1)
        self.assertEqual(value(samples, "ruxo_streams_live"), 1)
        self.assertEqual(value(samples, "ruxo_streams_evicted_total"), 0)
        self.assertIsNone(value(samples, "ruxo_store_up"))
        # No stream ID in any label.
        status, _, body = server.request("GET", "/metrics", port=server.admin_port)
        self.assertNotIn(b"/s/", body)

    def test_each_listener_serves_only_its_own_routes(self):
        server = self.start_with_admin()
        status, _, body = server.request("POST", "/api/streams", body=b"{}")
        stream = json.loads(body)["id"]
        admin = server.admin_port
        # Metrics never on the public listener; streams, pages, files never on the admin one.
        self.assertEqual(server.request("GET", "/metrics")[0], 404)
        # (The operator may DELETE /s/{id} there: a read of it is a method not allowed.)
        self.assertEqual(server.request("GET", "/s/" + stream, port=admin)[0], 405)
        for method, path in [("GET", "/s/%s/events" % stream),
                             ("GET", "/s/%s/raw" % stream), ("GET", "/"),
                             ("GET", "/static/viewer.js"), ("POST", "/api/streams"),
                             ("GET", "/metrics/x"), ("GET", "/nothing")]:
            with self.subTest(request=(method, path)):
                self.assertEqual(server.request(method, path, port=admin)[0], 404)
        # A known path with another method.
        status, headers, _ = server.request("POST", "/metrics", port=admin)
        self.assertEqual(status, 405)
        self.assertEqual(headers["Allow"], "GET, HEAD")
        for port in (server.port, admin):
            with self.subTest(port=port):
                self.assertEqual(server.request("GET", "/livez", port=port)[::2], (200, b"ok\n"))
                self.assertEqual(server.request("GET", "/readyz", port=port)[::2],
                                 (200, b"ready\n"))
        # HEAD of the metrics: the head alone, on a connection that stays usable.
        sock = socket.create_connection(("127.0.0.1", admin), WAIT)
        self.addCleanup(sock.close)
        sock.settimeout(WAIT)
        status, headers, body = ask(sock, "HEAD", "/metrics")
        self.assertEqual((status, body), (200, b""))
        self.assertGreater(int(headers["Content-Length"]), 0)
        self.assertEqual(ask(sock, "GET", "/livez")[::2], (200, b"ok\n"))

    def test_admin_connections_are_capped_and_apart_from_the_public_ones(self):
        # One public connection at most: the admin listener counts none of its own there.
        server = self.start_with_admin("-max-conns", "1")
        idle = []
        for _ in range(40):
            sock = socket.create_connection(("127.0.0.1", server.admin_port), WAIT)
            sock.settimeout(WAIT)
            idle.append(sock)
            self.addCleanup(sock.close)
        # Past its cap, a connection is told 503 at once and closed.
        answers = [read_answer(sock) for sock in idle[-8:]]
        self.assertTrue(all(a is not None and a[0] == 503 for a in answers), answers)
        self.assertEqual(server.request("GET", "/livez")[0], 200)
        # Those within the cap are served.
        self.assertEqual(ask(idle[0], "GET", "/livez")[::2], (200, b"ok\n"))
        for sock in idle:
            sock.close()
        # Once they are gone the admin listener takes new connections again.
        self.assertTrue(wait_until(lambda: server.request(
            "GET", "/readyz", port=server.admin_port)[0] == 200, WAIT))
        # A head past the admin listener's limit is refused, not buffered.
        sock = socket.create_connection(("127.0.0.1", server.admin_port), WAIT)
        self.addCleanup(sock.close)
        sock.settimeout(WAIT)
        try:
            sock.sendall(b"GET /metrics HTTP/1.1\r\nX-Big: " + b"a" * 65536 + b"\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass
        answer = read_answer(sock)
        self.assertTrue(answer is None or answer[0] == 400, answer)

    def test_a_bad_admin_address_stops_the_start(self):
        for address in ("nowhere", "127.0.0.1:99999", "example.com:8738"):
            with self.subTest(address=address):
                proc = subprocess.run([SERVER, "-listen", "127.0.0.1:0", "-admin-listen", address],
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
                self.assertEqual(proc.returncode, 1)
                self.assertIn(b"-admin-listen", proc.stderr)
                self.assertNotIn(b"listening on", proc.stderr)


@unittest.skipIf(shutil.which("redis-server") is None or shutil.which("redis-cli") is None,
                 "redis-server is not installed")
class MetricsRedisTest(OpsTest):
    def test_metrics_tell_a_known_workload_and_the_store_with_redis(self):
        folder = tempfile.TemporaryDirectory(prefix="ruxo-metrics-")
        self.addCleanup(folder.cleanup)
        redis = RedisServer(os.path.join(folder.name, "redis"), append_only=False)
        self.addCleanup(redis.kill)
        server = self.start("-admin-listen", "127.0.0.1:0", "-create-rate", "2",
                            "-threads", "2", "-store", redis.url())
        samples, created = MetricsWorkload().run(self, server)
        info = next(dict(key[1]) for key in samples if key[0] == "ruxo_build_info")
        self.assertEqual(info["store"], "redis")
        self.assertEqual(value(samples, "ruxo_store_up"), 1)
        self.assertGreater(value(samples, "ruxo_store_commands_total", result="ok"), 0)
        self.assertEqual(value(samples, "ruxo_store_reconnects_total"), 0)
        count = value(samples, "ruxo_store_command_seconds_count")
        self.assertGreater(count, 0)
        self.assertEqual(value(samples, "ruxo_store_command_seconds_bucket", le="+Inf"), count)
        # The shared store's streams are not this instance's to count.
        self.assertIsNone(value(samples, "ruxo_streams_live"))

        redis.stop()
        self.assertTrue(wait_until(lambda: value(scrape(server), "ruxo_store_up") == 0, WAIT))
        self.assertEqual(server.request("GET", "/readyz", port=server.admin_port)[0], 503)
        # A request that needs the store meanwhile: its command fails unanswered.
        self.assertEqual(server.request("GET", "/s/%s/raw" % created["id"])[0], 503)
        redis.restart()
        self.assertTrue(wait_until(lambda: value(scrape(server), "ruxo_store_up") == 1, WAIT))
        samples = scrape(server)
        self.assertGreaterEqual(value(samples, "ruxo_store_reconnects_total"), 1)
        self.assertGreater(value(samples, "ruxo_store_commands_total", result="failed"), 0)


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    CLIENT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
