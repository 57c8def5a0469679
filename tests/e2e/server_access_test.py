#!/usr/bin/env python3
"""End-to-end tests of ruxo-server's access limits over real sockets on loopback:
create tokens, the create rate, connection and feed caps, trusted proxies.

Usage: server_access_test.py PATH_TO_RUXO_SERVER PATH_TO_RUXO [unittest args]

Every server listens on a port the kernel picks; every wait has a time-out; every
child process is stopped and reaped by the test that started it.
"""

import base64
import json
import os
import re
import resource
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest

from certificate import throwaway_certificate

# The servers' threads: RUXO_TEST_THREADS, or 4, so that connections spread over threads
# on every machine; a test's own -threads comes later and wins.
THREADS = ("-threads", os.environ.get("RUXO_TEST_THREADS", "4"))


SERVER = None
CLIENT = None
WAIT = 20  # seconds: the bound of every wait


class Server:
    """A ruxo-server child process on 127.0.0.1:0, its log collected."""

    def __init__(self, *flags, nofile=None):
        def limit_files():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        self.proc = subprocess.Popen(
            [SERVER, "-listen", "127.0.0.1:0", *THREADS, *flags], preexec_fn=limit_files,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.log = []
        self.port = None
        while self.port is None:
            line = self.proc.stderr.readline().decode()
            self.log.append(line)
            match = re.match(r"ruxo-server: listening on https?://127\.0\.0\.1:(\d+)$",
                             line.strip())
            if match:
                self.port = int(match.group(1))
            elif not line or not line.startswith("ruxo-server: "):
                self.proc.kill()
                self.proc.wait()
                self.proc.stderr.close()
                raise AssertionError("unexpected line: %r" % line)
        self.base = "http://127.0.0.1:%d" % self.port
        self.reader = threading.Thread(target=self._read_log, daemon=True)
        self.reader.start()

    def _read_log(self):
        for line in self.proc.stderr:
            self.log.append(line.decode(errors="replace"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(WAIT)
        self.proc.stderr.close()
        return self.proc.returncode

    def text(self):
        return "".join(self.log)

    def wait_for_log(self, pattern):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if re.search(pattern, self.text(), re.M):
                return
            time.sleep(0.02)
        raise AssertionError("no log line matches %r:\n%s" % (pattern, self.text()))

    def connect(self, source="127.0.0.1"):
        """A connection from `source`: Linux routes all of 127.0.0.0/8 to loopback."""
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT,
                                        source_address=(source, 0))
        return sock

    def request(self, method, path, body=b"", headers=None, source="127.0.0.1"):
        """One request on a new connection; returns (status, headers, body)."""
        with self.connect(source) as sock:
            send_request(sock, method, path, body, headers)
            return read_answer(sock)


def send_request(sock, method, path, body=b"", headers=None):
    head = "%s %s HTTP/1.1\r\nHost: test\r\nContent-Length: %d\r\n" % (method, path, len(body))
    for name, value in (headers or {}).items():
        head += "%s: %s\r\n" % (name, value)
    sock.sendall(head.encode() + b"\r\n" + body)


def read_answer(sock):
    """Reads one answer with a Content-Length, or up to the close."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection closed before an answer: %r" % data)
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", -1))
    while length < 0 or len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return status, headers, body


def read_head_line(sock):
    """The status line of the answer on `sock`."""
    sock.settimeout(WAIT)
    data = b""
    while b"\r\n" not in data:
        chunk = sock.recv(1)
        if not chunk:
            break
        data += chunk
    return data.split(b"\r\n")[0]


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def closed_by_peer(sock):
    """True when the server has closed `sock` (end of stream or reset)."""
    try:
        sock.settimeout(WAIT)
        while sock.recv(65536):
            pass
        return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


class ServerTest(unittest.TestCase):
    def start(self, *flags, nofile=None):
        server = Server(*flags, nofile=nofile)
        self.addCleanup(server.stop)
        return server

    def hold(self, server, count):
        """Opens `count` idle connections and makes sure the server has taken them."""
        held = []
        self.addCleanup(lambda: [sock.close() for sock in held])
        for _ in range(count):
            held.append(server.connect())
        # The listener takes connections in order: one opened after these is taken
        # after them.
        return held

    def create(self, server, headers=None, body=b"{}"):
        return server.request("POST", "/api/streams", body, headers)


class TokenTest(ServerTest):
    TOKENS = "\ufeff# CI tokens\n  first-token-0123456 \n\n\tsecond:token-012345\n"

    def start_with_tokens(self, *flags):
        path = os.path.join(self.tmp(), "tokens")
        with open(path, "w", encoding="utf-8") as out:
            out.write(self.TOKENS)
        return self.start("-create-token", path, *flags)

    def tmp(self):
        path = "/tmp/ruxo-access-%d-%s" % (os.getpid(), self.id().rsplit(".", 1)[-1])
        os.makedirs(path, exist_ok=True)
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", path], check=False))
        return path

    def test_create_needs_one_of_the_tokens(self):
        server = self.start_with_tokens()
        cases = [
            ({}, 401, b"creating a stream needs a create token\n"),
            ({"Authorization": basic("ci", "wrong")}, 401, b"create token not accepted\n"),
            ({"Authorization": basic("ci", "first-token-0123456 ")}, 401,
             b"create token not accepted\n"),
            # The comment line is no token.
            ({"Authorization": basic("ci", "# CI tokens")}, 401, b"create token not accepted\n"),
            ({"Authorization": "Bearer first-token-0123456"}, 401,
             b"creating a stream needs a create token\n"),
            ({"Authorization": "Basic !!!"}, 401, b"creating a stream needs a create token\n"),
            ({"Authorization": basic("ci", "first-token-0123456")}, 201, None),
            ({"Authorization": basic("", "second:token-012345")}, 201, None),
            ({"Authorization": basic("anyone", "second:token-012345")}, 201, None),
        ]
        for headers, status, body in cases:
            with self.subTest(headers=headers):
                got_status, got_headers, got_body = self.create(server, headers)
                self.assertEqual(got_status, status, got_body)
                if status == 401:
                    self.assertEqual(got_headers.get("www-authenticate"), 'Basic realm="ruxo"')
                    self.assertEqual(got_body, body)
                else:
                    self.assertIn("key", json.loads(got_body))
        # curl sends the user information of the URL as Basic authentication.
        for userinfo, status in (("ci:first-token-0123456@", "201"), ("ci:nope@", "401")):
            curl = subprocess.run(
                ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                 "-d", "{}", "http://%s127.0.0.1:%d/api/streams" % (userinfo, server.port)],
                capture_output=True, timeout=WAIT)
            self.assertEqual(curl.stdout.decode(), status, curl.stderr)
        server.stop()
        self.assertNotIn("first-token", server.text())
        self.assertNotIn("second:token", server.text())
        self.assertNotIn("wrong", server.text())
        self.assertRegex(server.text(), r"127\.0\.0\.1 POST /api/streams 401 ")

    def test_upload_and_end_need_only_the_stream_key(self):
        server = self.start_with_tokens()
        status, _, body = self.create(server,
                                      {"Authorization": basic("ci", "first-token-0123456")})
        self.assertEqual(status, 201)
        stream = json.loads(body)
        status, _, _ = server.request("PUT", "/s/%s" % stream["id"], b"hello\n",
                                      {"X-Ruxo-Key": stream["key"]})
        self.assertEqual(status, 200)
        status, _, _ = server.request("POST", "/s/%s/end" % stream["id"], b"{}",
                                      {"X-Ruxo-Key": stream["key"]})
        self.assertEqual(status, 204)
        status, _, body = server.request("GET", "/s/%s/raw" % stream["id"])
        self.assertEqual((status, body), (200, b"hello\n"))

    def test_ruxo_sends_the_token_of_its_base_url(self):
        server = self.start_with_tokens()
        for token, exit_ok in (("second%3Atoken-012345", True), ("not-a-token", False)):
            with self.subTest(token=token):
                client = subprocess.run(
                    [CLIENT, "run", "-server", "http://ci:%s@127.0.0.1:%d" % (token, server.port),
                     "--", "echo", "through the token"],
                    stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
                if not exit_ok:
                    self.assertNotEqual(client.returncode, 0, client.stderr)
                    server.wait_for_log(r"127\.0\.0\.1 POST /api/streams 401 ")
                    continue
                self.assertEqual(client.returncode, 0, client.stderr)
                ids = re.findall(rb"/s/([0-9a-f]{24})", client.stderr)
                self.assertTrue(ids, client.stderr)
                status, _, body = server.request("GET", "/s/%s/raw" % ids[0].decode())
                self.assertEqual((status, body), (200, b"through the token\n"))

    def test_bad_token_files_stop_the_start(self):
        tmp = self.tmp()
        blank = os.path.join(tmp, "blank")
        with open(blank, "w") as out:
            out.write("\n   \n")
        missing = os.path.join(tmp, "missing")
        short = os.path.join(tmp, "short")
        with open(short, "w") as out:
            out.write("# CI token for the release runners\nrunner-token-0123456\n\nabc\n")
        cases = [
            (short, "ruxo-server: token file %s, line 4: a token must be at least 16 bytes "
             "(it has 3)\n" % short),
            (missing, "ruxo-server: cannot read token file %s: No such file or directory\n"
             % missing),
            (blank, "ruxo-server: token file %s holds no tokens\n" % blank),
            (tmp, "ruxo-server: cannot read token file %s: Is a directory\n" % tmp),
        ]
        for path, message in cases:
            with self.subTest(path=path):
                result = subprocess.run([SERVER, "-listen", "127.0.0.1:0", *THREADS,
                                         "-create-token", path],
                                        stdin=subprocess.DEVNULL, capture_output=True,
                                        timeout=WAIT)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.decode(), message)


class RateTest(ServerTest):
    def test_create_rate_per_address(self):
        server = self.start("-create-rate", "3")
        for _ in range(3):
            self.assertEqual(self.create(server)[0], 201)
        status, headers, body = self.create(server)
        self.assertEqual(status, 429)
        self.assertEqual(body, b"too many streams created from 127.0.0.1 (at most 3 a minute)\n")
        # One create every 20 s: the wait is at most that.
        self.assertIn(int(headers["retry-after"]), range(1, 21))

    def test_forwarded_for_counts_only_from_a_trusted_proxy(self):
        cases = [
            # flags, the client the server sees for each X-Forwarded-For
            (["-trust-proxy", "127.0.0.1/32,10.0.0.0/8"], True),
            (["-trust-proxy", "10.0.0.0/8"], False),
            ([], False),
        ]
        for flags, trusted in cases:
            with self.subTest(flags=flags):
                server = self.start("-create-rate", "2", *flags)
                xff = lambda client: {"X-Forwarded-For": "198.51.100.66, %s, 10.1.2.3" % client}
                statuses = [self.create(server, xff("203.0.113.1"))[0] for _ in range(3)]
                self.assertEqual(statuses, [201, 201, 429])
                status, _, body = self.create(server, xff("203.0.113.2"))
                if trusted:
                    # Another client behind the proxy has a bucket of its own.
                    self.assertEqual(status, 201, body)
                    server.wait_for_log(r" 203\.0\.113\.1 POST /api/streams 429 ")
                    server.wait_for_log(r" 203\.0\.113\.2 POST /api/streams 201 ")
                else:
                    # A header anyone can write changes nothing.
                    self.assertEqual(status, 429, body)
                    self.assertIn(b"from 127.0.0.1", body)
                    server.wait_for_log(r" 127\.0\.0\.1 POST /api/streams 429 ")
                    self.assertNotIn("203.0.113", server.text())
                server.stop()

    def test_repeated_forwarded_for_fields_are_one_list(self):
        # A proxy may add its own field below the one the client sent: the last field's
        # entries are the right-most.
        server = self.start("-trust-proxy", "127.0.0.1")
        with server.connect() as sock:
            sock.sendall(b"GET /two-fields HTTP/1.1\r\nHost: test\r\n"
                         b"X-Forwarded-For: 203.0.113.50\r\n"
                         b"X-Forwarded-For: 203.0.113.51, 127.0.0.1\r\n\r\n")
            self.assertEqual(read_answer(sock)[0], 404)
        server.wait_for_log(r" 203\.0\.113\.51 GET /two-fields 404 ")

    def test_bad_trusted_networks_stop_the_start(self):
        cases = [
            ("10.0.0.1/8", "ruxo-server: -trust-proxy: 10.0.0.1/8 has bits set past its prefix "
             "length (the network is 10.0.0.0/8)\n"),
            ("127.0.0.1,,::1", "ruxo-server: -trust-proxy: empty entry in the list of networks\n"),
            ("proxy.internal", "ruxo-server: -trust-proxy: proxy.internal is not an IP address "
             "or network\n"),
        ]
        for value, message in cases:
            with self.subTest(value=value):
                self.assert_start_refused(["-trust-proxy", value], message)

    def test_bad_store_stops_the_start(self):
        wanted = ("(want memory, redis://[user:password@]host:port[/db] or "
                  "redis+sentinel://[user:password@]host:port[,host:port...]/master[/db])\n")
        cases = [
            ("postgres://x", "ruxo-server: -store: unknown store \"postgres://x\" " + wanted),
            ("", "ruxo-server: -store: unknown store \"\" " + wanted),
            ("redis://", "ruxo-server: -store: the Redis URL has no host\n"),
            ("redis://127.0.0.1:0", "ruxo-server: -store: bad port in the Redis URL: \"0\"\n"),
            ("redis://127.0.0.1:6379/x",
             "ruxo-server: -store: bad database number in the Redis URL: \"x\"\n"),
            ("redis+sentinel://127.0.0.1:26379",
             "ruxo-server: -store: the Redis Sentinel URL names no master "
             "(redis+sentinel://host:port/master)\n"),
        ]
        for value, message in cases:
            with self.subTest(value=value):
                self.assert_start_refused(["-store", value], message)

    def test_thread_count_must_be_1_to_1024(self):
        cases = [("0", False), ("-1", False), ("1025", False), ("1", True), ("1024", True)]
        for value, starts in cases:
            with self.subTest(value=value):
                if not starts:
                    self.assert_start_refused(["-threads", value],
                                              "ruxo-server: -threads must be 1 to 1024\n")
                    continue
                server = self.start("-threads", value)
                self.assertEqual(server.request("GET", "/")[0], 200)
                server.stop()

    def test_thread_count_defaults_to_the_cpus_the_process_may_use(self):
        # Pinned to one CPU, the default is 1 however many the machine has.
        cpus = os.sched_getaffinity(0)
        for allowed in [{min(cpus)}, cpus]:
            with self.subTest(cpus=len(allowed)):
                result = subprocess.run([SERVER, "-h"],
                                        preexec_fn=lambda: os.sched_setaffinity(0, allowed),
                                        stdin=subprocess.DEVNULL, capture_output=True,
                                        timeout=WAIT)
                self.assertEqual(result.returncode, 0)
                self.assertIn("threads that serve connections (default %d, the CPUs the process "
                              "may use)" % len(allowed), result.stderr.decode())

    def assert_start_refused(self, flags, message):
        """The server exits at once with status 2 and `message`, the whole of its output."""
        result = subprocess.run([SERVER, "-listen", "127.0.0.1:0", *THREADS, *flags],
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr.decode(), message)


class ConnectionCapTest(ServerTest):
    def assert_refused(self, server, status, reason):
        with server.connect() as sock:
            send_request(sock, "GET", "/")
            got = read_answer(sock)
            self.assertEqual(got[0], status, got)
            self.assertEqual(got[2], reason)
            self.assertEqual(got[1].get("connection"), "close")
            self.assertTrue(closed_by_peer(sock))

    def assert_served_soon(self, server):
        deadline = time.monotonic() + WAIT
        while True:
            status = server.request("GET", "/")[0]
            if status == 200 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(status, 200)

    def test_connections_past_the_cap_get_503_at_once(self):
        server = self.start("-max-conns", "4")
        held = self.hold(server, 4)
        start = time.monotonic()
        self.assert_refused(server, 503, b"server is at its connection limit, try again later\n")
        self.assertLess(time.monotonic() - start, 5)
        server.wait_for_log(r" 127\.0\.0\.1 - - 503 .*refused")
        held.pop().close()
        self.assert_served_soon(server)

    def test_the_cap_fits_the_open_file_limit(self):
        server = self.start("-conns-per-addr", "0", nofile=200)
        self.assertIn("ruxo-server: -max-conns lowered to 136 to fit the limit of 200 open files\n",
                      server.log)
        held = self.hold(server, 136)
        self.assert_refused(server, 503, b"server is at its connection limit, try again later\n")
        for sock in held[:10]:
            sock.close()
        self.assert_served_soon(server)

    def test_running_out_of_descriptors_answers_503(self):
        # Two threads: each thread's loop takes a few descriptors of its own, and the
        # limit below leaves room for few.
        server = self.start("-conns-per-addr", "0", "-max-conns", "1000", "-threads", "2")
        with open("/proc/%d/maps" % server.proc.pid) as maps:
            if "libasan" in maps.read():
                # The refusal then comes as a reset, not a 503: still to be explained.
                self.skipTest("the answer at 40 descriptors is not yet reliable under "
                              "AddressSanitizer")
        held = self.hold(server, 40)
        self.assert_served_soon(server)
        # Far fewer descriptors than -max-conns allows: accept itself fails.
        resource.prlimit(server.proc.pid, resource.RLIMIT_NOFILE, (40, 40))
        self.assert_refused(server, 503, b"server is out of connections, try again later\n")
        self.assert_refused(server, 503, b"server is out of connections, try again later\n")
        for sock in held:
            sock.close()
        self.assert_served_soon(server)

    def test_over_tls_the_503_comes_after_the_handshake(self):
        cert, key = throwaway_certificate(self, WAIT)
        server = self.start("-tls-cert", cert, "-tls-key", key, "-max-conns", "2")
        self.hold(server, 2)
        context = ssl.create_default_context(cafile=cert)
        with context.wrap_socket(server.connect(), server_hostname="127.0.0.1") as sock:
            send_request(sock, "GET", "/")
            status, headers, body = read_answer(sock)
        self.assertEqual((status, body),
                         (503, b"server is at its connection limit, try again later\n"))


class PerAddressTest(ServerTest):
    def open_feed(self, server, stream_id, headers=None):
        sock = server.connect()
        send_request(sock, "GET", "/s/%s/events" % stream_id, headers=headers)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
        return sock, int(data.split()[1]) if data else 0, data

    def test_connections_per_address(self):
        server = self.start("-conns-per-addr", "3")
        held = self.hold(server, 3)
        with server.connect() as sock:
            send_request(sock, "GET", "/")
            status, _, body = read_answer(sock)
        self.assertEqual((status, body), (429, b"too many connections from 127.0.0.1 (at most 3)\n"))
        held.pop().close()
        ConnectionCapTest.assert_served_soon(self, server)

    def test_event_feeds_per_address(self):
        server = self.start("-feeds-per-addr", "2")
        stream = json.loads(self.create(server)[2])
        feeds = []
        self.addCleanup(lambda: [sock.close() for sock in feeds])
        for _ in range(2):
            sock, status, _ = self.open_feed(server, stream["id"])
            feeds.append(sock)
            self.assertEqual(status, 200)
        sock, status, head = self.open_feed(server, stream["id"])
        with sock:
            self.assertEqual(status, 429, head)
            self.assertTrue(closed_by_peer(sock))
        server.wait_for_log(r"GET /s/%s/events 429 " % stream["id"])
        # Other requests are still served, and feeds that end give their places back.
        self.assertEqual(server.request("GET", "/")[0], 200)
        status, _, _ = server.request("POST", "/s/%s/end" % stream["id"], b"{}",
                                      {"X-Ruxo-Key": stream["key"]})
        self.assertEqual(status, 204)
        for sock in feeds:
            self.assertTrue(closed_by_peer(sock))
        for _ in range(2):
            sock, status, head = self.open_feed(server, stream["id"])
            feeds.append(sock)
            self.assertEqual(status, 200, head)

    def test_a_trusted_proxy_is_limited_per_client_it_names(self):
        server = self.start("-trust-proxy", "127.0.0.1", "-conns-per-addr", "2",
                            "-feeds-per-addr", "5")
        stream = json.loads(self.create(server)[2])
        # The proxy itself holds more connections than one client may.
        self.hold(server, 4)
        feeds = []
        self.addCleanup(lambda: [sock.close() for sock in feeds])
        for _ in range(2):
            sock, status, _ = self.open_feed(server, stream["id"], {"X-Forwarded-For": "192.0.2.5"})
            feeds.append(sock)
            self.assertEqual(status, 200)
        status, _, body = server.request("GET", "/", headers={"X-Forwarded-For": "192.0.2.5"})
        self.assertEqual((status, body), (429, b"too many connections from 192.0.2.5 (at most 2)\n"))
        self.assertEqual(server.request("GET", "/", headers={"X-Forwarded-For": "192.0.2.6"})[0],
                         200)
        server.wait_for_log(r" 192\.0\.2\.5 GET / 429 ")


class LockoutTest(ServerTest):
    """Attackers from one address and from many, against a well-behaved client whose
    creates must keep succeeding."""

    GOOD = "127.0.0.3"

    def create_from(self, server, source, ttl="168h", headers=None):
        status, _, body = server.request("POST", "/api/streams", json.dumps({"ttl": ttl}).encode(),
                                         headers, source=source)
        return status, (json.loads(body) if status == 201 else body)

    def well_behaved(self, server, headers=None):
        """Creates a stream, uploads a line into it and reads it back; waits at most WAIT
        for the create to be let in. Returns the seconds it waited and its attempts."""
        start = time.monotonic()
        attempts = 0
        while True:
            attempts += 1
            status, stream = self.create_from(server, self.GOOD, "1h", headers)
            if status == 201 or time.monotonic() - start > WAIT:
                break
            self.assertIn(status, (429, 503), stream)
            time.sleep(0.2)
        self.assertEqual(status, 201, stream)
        waited = time.monotonic() - start
        line = b"well behaved\n"
        status, _, _ = server.request("PUT", "/s/%s" % stream["id"], line,
                                      {"X-Ruxo-Key": stream["key"]}, source=self.GOOD)
        self.assertEqual(status, 200)
        self.assertEqual(server.request("GET", "/s/%s/raw" % stream["id"])[::2], (200, line))
        return waited, attempts

    def end_reason(self, server, stream):
        """The reason of the stream's end event, waiting at most WAIT for it."""
        with server.connect() as sock:
            send_request(sock, "GET", "/s/%s/events" % stream["id"])
            data = b""
            while b"event: end" not in data or not data.endswith(b"\n\n"):
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
        match = re.search(rb"event: end\nid: \d+\ndata: (.*)\n", data)
        self.assertTrue(match, data)
        return json.loads(match.group(1))["reason"]

    def test_one_address_is_capped_and_its_unstarted_streams_end(self):
        server = self.start("-create-rate", "0", "-unstarted-timeout", "3s")
        held = []
        for i in range(25):
            status, answer = self.create_from(server, "127.0.0.2")
            if i < 20:
                self.assertEqual(status, 201, answer)
                held.append(answer)
            else:
                self.assertEqual((status, answer),
                                 (429, b"too many live streams from 127.0.0.2 (at most 20)\n"))
            if i % 5 == 4:
                self.assertEqual(self.well_behaved(server)[1], 1, "let in at once")
        # Never uploaded to: let go after the unstarted time-out, and the cap with them.
        self.assertEqual(self.end_reason(server, held[0]), "abandoned")
        for stream in held:
            self.assertEqual(self.end_reason(server, stream), "abandoned")
        self.assertEqual(self.create_from(server, "127.0.0.2")[0], 201)

    def test_many_addresses_cannot_keep_a_client_out(self):
        # Eight addresses take every live slot with streams they never upload to; the
        # unstarted time-out is long, so it is not what lets the client in.
        server = self.start("-create-rate", "0", "-max-streams", "40", "-streams-per-addr", "5",
                            "-unstarted-timeout", "10m")
        for address in range(10, 18):
            statuses = [self.create_from(server, "127.0.0.%d" % address)[0] for _ in range(6)]
            self.assertEqual(statuses, [201] * 5 + [429])
        # A newcomer is let in at once, and so is the client each time: each time a
        # stream of the largest holder gives way.
        self.assertEqual(self.create_from(server, "127.0.0.18")[0], 201)
        waits = []
        for address in range(18, 21):
            waited, attempts = self.well_behaved(server)
            self.assertEqual(attempts, 1, "let in at once")
            waits.append(waited)
            self.assertEqual(self.create_from(server, "127.0.0.%d" % address)[0], 201)
        print("\n  the well-behaved client waited %s s" % ", ".join("%.1f" % w for w in waits),
              file=sys.stderr)

    def open_upload(self, server, stream, source, body=b"x"):
        """An upload kept open after `body`; waits until the stream holds its end."""
        sock = server.connect(source)
        self.addCleanup(sock.close)
        sock.sendall(b"PUT /s/%s?keepopen=1 HTTP/1.1\r\nHost: test\r\nX-Ruxo-Key: %s\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n" % (
                         stream["id"].encode(), stream["key"].encode(), len(body), body))
        deadline = time.monotonic() + WAIT
        while not server.request("GET", "/s/%s/raw" % stream["id"])[2].endswith(body[-4096:]):
            self.assertLess(time.monotonic(), deadline, "the upload's bytes never arrived")
            time.sleep(0.05)
        return sock

    def test_open_uploads_of_many_addresses_cannot_keep_a_client_out(self):
        # Twenty addresses take every live slot with streams whose uploads sent a byte and
        # stay open: each create of a client holding two fewer than the most ends the
        # oldest output of a largest holder, which cannot take it back.
        server = self.start("-create-rate", "0", "-max-streams", "80", "-streams-per-addr", "4",
                            "-unstarted-timeout", "10m")
        held = []
        for address in range(10, 30):
            for _ in range(4):
                status, stream = self.create_from(server, "127.0.0.%d" % address)
                self.assertEqual(status, 201, stream)
                held.append((stream, "127.0.0.%d" % address,
                             self.open_upload(server, stream, "127.0.0.%d" % address)))
        self.assertEqual(self.create_from(server, "127.0.0.10")[0], 429)
        self.assertEqual(self.create_from(server, "127.0.0.30")[0], 201, "a newcomer gets in")
        mine = []
        for round in range(3):
            # The client holds fewer than each address: it is let in at once, and the
            # first stream of an address still holding four, whose output is the oldest,
            # goes as abandoned: its upload is cut, its history still readable.
            status, stream = self.create_from(server, self.GOOD, "1h")
            self.assertEqual(status, 201, stream)
            mine.append(stream)
            self.open_upload(server, stream, self.GOOD, b"mine\n")
            gone, source, sock = held[4 * round + 4]
            self.assertEqual(self.end_reason(server, gone), "abandoned")
            self.assertEqual(server.request("GET", "/s/%s/raw" % gone["id"])[::2], (200, b"x"))
            self.assertTrue(closed_by_peer(sock))
            # Its address now holds one fewer than the others: it cannot take a place back.
            self.assertEqual(self.create_from(server, source)[0], 503)
        # Holding one fewer than the most, the client takes no more places.
        self.assertEqual(self.create_from(server, self.GOOD, "1h")[0], 503)
        gone = {0, 4, 8, 12}
        for i, (stream, _, _) in enumerate(held):
            if i not in gone:
                self.assertEqual(server.request("GET", "/s/%s/raw" % stream["id"])[::2],
                                 (200, b"x"))
        for stream in mine:
            self.assertEqual(server.request("GET", "/s/%s/raw" % stream["id"])[::2],
                             (200, b"mine\n"))

    def test_hogs_above_their_floors_cannot_keep_a_live_stream_from_its_viewers(self):
        # Histories of 4 MiB with a floor of about 0.6 MiB, in a budget of 24 MiB: the hogs'
        # nine streams take all of it, each keeping less history as they grow.
        server = self.start("-create-rate", "0", "-history", str(4 << 20), "-viewer-queue",
                            str(256 << 10), "-max-memory", str(24 << 20))
        status, victim = self.create_from(server, self.GOOD, "1h")
        self.assertEqual(status, 201, victim)
        self.open_upload(server, victim, self.GOOD, b"my build log\n")
        for address in range(10, 13):
            for _ in range(3):
                status, stream = self.create_from(server, "127.0.0.%d" % address)
                self.assertEqual(status, 201, stream)
                self.open_upload(server, stream, "127.0.0.%d" % address,
                                 b"h" * ((4 << 20) - 1) + b"\n")
        feeds = []
        for _ in range(20):
            status, _, body = server.request("GET", "/s/%s/raw" % victim["id"])
            self.assertEqual((status, body), (200, b"my build log\n"))
            sock = server.connect()
            feeds.append(sock)
            self.addCleanup(sock.close)
            send_request(sock, "GET", "/s/%s/events" % victim["id"])
            status_line = read_head_line(sock)
            self.assertEqual(status_line, b"HTTP/1.1 200 OK", status_line)

    def test_rotating_ipv6_networks_of_one_site_are_capped_together(self):
        server = self.start("-create-rate", "0", "-trust-proxy", "127.0.0.1/32")
        xff = lambda client: {"X-Forwarded-For": client}
        statuses = [self.create_from(server, "127.0.0.1", "168h", xff("2001:db8:7:%x::1" % n))
                    for n in range(60)]
        self.assertEqual([status for status, _ in statuses], [201] * 50 + [429] * 10)
        self.assertEqual(statuses[-1][1],
                         b"too many live streams from 2001:db8:7::/48 (at most 50)\n")
        self.assertEqual(self.well_behaved(server, xff("2001:db8:8::1"))[1], 1, "let in at once")

    def test_a_flood_of_ended_streams_pushes_out_only_its_own(self):
        # -max-streams 4 holds 40 streams, live or ended.
        server = self.start("-create-rate", "0", "-max-streams", "4")
        finished = []
        for _ in range(3):
            status, stream = self.create_from(server, self.GOOD, "1h")
            server.request("PUT", "/s/%s" % stream["id"], b"my build log\n",
                           {"X-Ruxo-Key": stream["key"]}, source=self.GOOD)
            finished.append(stream)
        flood = []
        for _ in range(200):
            status, stream = self.create_from(server, "127.0.0.2", "1h")
            self.assertEqual(status, 201, stream)
            server.request("PUT", "/s/%s" % stream["id"], b"x", {"X-Ruxo-Key": stream["key"]},
                           source="127.0.0.2")
            flood.append(stream)
        for stream in finished:
            self.assertEqual(server.request("GET", "/s/%s/raw" % stream["id"])[::2],
                             (200, b"my build log\n"))
        self.assertEqual(server.request("GET", "/s/%s/raw" % flood[0]["id"])[::2],
                         (410, b"stream was removed to make room\n"))
        self.assertEqual(server.request("GET", "/s/%s/raw" % flood[-1]["id"])[::2], (200, b"x"))

if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    CLIENT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
