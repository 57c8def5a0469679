#!/usr/bin/env python3
"""End-to-end tests of ruxo-server instances that share their streams through Redis.

Usage: server_redis_test.py PATH_TO_RUXO_SERVER PATH_TO_RUXO [unittest args]

Each test starts its own redis-server (on a free 127.0.0.1 port, append-only file in a
temporary folder), two ruxo-server instances on it (ports the kernel picks) and nginx
in front of them, round robin. Every wait has a time-out; every child process is
stopped and reaped by the test that started it. Exits with 77 (skipped) when
redis-server or nginx is not installed.
"""

import asyncio
import base64
import hashlib
import http.client
import json
import os
import pwd
import random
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

from line_times import event_start, event_times, stamped_lines, time_at
from redis_server import RedisServer, die_with_parent, free_port, reap, wait_until

# The servers' threads: RUXO_TEST_THREADS, or 4, so that connections spread over threads
# on every machine; a test's own -threads comes later and wins.
THREADS = ("-threads", os.environ.get("RUXO_TEST_THREADS", "4"))


SERVER = None
CLIENT = None
WAIT = 20  # seconds: the bound of every wait
# An instance that dies keeps the stream's upload for this long (its lease), then
# another instance may take it.
LEASE = 15
# A broken upload's stream is ended as interrupted once this has passed without its
# uploader coming back; a quiet feed has the store looked at about this often.
GRACE = 10
HEARTBEAT = 15
SKIPPED = 77


def nginx_binary():
    return shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin:/sbin")


# ---- the processes ----------------------------------------------------------------------

class Instance:
    """A ruxo-server on 127.0.0.1:0 that keeps its streams in Redis, its log collected."""

    def __init__(self, store, *flags):
        self.store = store
        self.proc = subprocess.Popen(
            [SERVER, "-listen", "127.0.0.1:0", *THREADS, "-store", store, "-conns-per-addr", "0",
             "-feeds-per-addr", "0", "-create-rate", "0", *flags],
            preexec_fn=die_with_parent, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.log = []
        self.port = None
        while self.port is None:
            line = self.proc.stderr.readline().decode(errors="replace")
            self.log.append(line)
            match = re.match(r"ruxo-server: listening on http://127\.0\.0\.1:(\d+)$",
                             line.strip())
            if match:
                self.port = int(match.group(1))
            elif not line:
                self.proc.wait(WAIT)
                self.proc.stderr.close()
                raise AssertionError("ruxo-server did not start: %r" % "".join(self.log))
        self.base = "http://127.0.0.1:%d" % self.port
        self.reader = threading.Thread(target=self._read_log, daemon=True)
        self.reader.start()

    def _read_log(self):
        for line in self.proc.stderr:
            self.log.append(line.decode(errors="replace"))

    def stop(self, sig=signal.SIGTERM):
        status = reap(self.proc, sig)
        self.reader.join(WAIT)
        self.proc.stderr.close()
        return status

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as status:
            fields = dict(line.split(":", 1) for line in status)
        return int(fields["VmRSS"].split()[0])

    def request(self, method, path, body=None, headers=None, timeout=WAIT):
        return request(self.port, method, path, body, headers, timeout)

    def create(self, **fields):
        status, _, body = self.request("POST", "/api/streams", json.dumps(fields))
        assert status == 201, (status, body)
        return json.loads(body)


class Nginx:
    """nginx as the current user, with a temporary prefix, passing to `ports` in turn;
    with `backup`, to the first alone while it takes connections, else to the others."""

    def __init__(self, folder, ports, backup=False):
        self.folder = os.path.join(folder, "nginx")
        os.makedirs(self.folder, exist_ok=True)
        for _ in range(5):
            self.port = free_port()
            self._write_config(ports, backup)
            self.proc = subprocess.Popen(
                [nginx_binary(), "-p", self.folder, "-c", os.path.join(self.folder, "nginx.conf"),
                 "-g", "daemon off;"],
                preexec_fn=die_with_parent, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if wait_until(lambda: self.proc.poll() is not None or self._answers()) and \
                    self.proc.poll() is None:
                return
            reap(self.proc, signal.SIGKILL)
            self.proc.stderr.close()
        raise AssertionError("nginx did not start")

    def _answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def _write_config(self, ports, backup):
        # The locations are those of the deploy config (docs/nginx-ruxo.conf).
        user = "user %s;" % pwd.getpwuid(os.geteuid()).pw_name if os.geteuid() == 0 else ""
        upstream = "".join("    server 127.0.0.1:%d%s;\n" % (port, " backup" if backup and i else "")
                           for i, port in enumerate(ports))
        with open(os.path.join(self.folder, "nginx.conf"), "w") as conf:
            conf.write("""%(user)s
worker_processes 1;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log;
events { worker_connections 1024; }
http {
  access_log %(dir)s/access.log;
  client_body_temp_path %(dir)s/body;
  proxy_temp_path %(dir)s/proxy;
  fastcgi_temp_path %(dir)s/fastcgi;
  uwsgi_temp_path %(dir)s/uwsgi;
  scgi_temp_path %(dir)s/scgi;
  upstream ruxo_server {
%(upstream)s    keepalive 16;
  }
  server {
    listen 127.0.0.1:%(port)d;
    proxy_http_version 1.1;
    proxy_set_header Host $host;
    proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
    proxy_set_header Connection "";
    location / {
      proxy_pass http://ruxo_server;
      client_max_body_size 64k;
    }
    location ~ ^/s/[^/]+$ {
      proxy_pass http://ruxo_server;
      proxy_request_buffering off;
      proxy_buffering off;
      client_max_body_size 0;
      client_body_timeout 1h;
      proxy_send_timeout 1h;
      proxy_read_timeout 1h;
    }
    location ~ ^/s/[^/]+/events$ {
      proxy_pass http://ruxo_server;
      proxy_buffering off;
      proxy_cache off;
      proxy_read_timeout 1h;
    }
  }
}
""" % {"user": user, "dir": self.folder, "upstream": upstream, "port": self.port})

    def stop(self):
        reap(self.proc)
        self.proc.stderr.close()


# ---- HTTP --------------------------------------------------------------------------------

def request(port, method, path, body=None, headers=None, timeout=WAIT):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


def put(port, stream, body, query="", key=None):
    """A whole upload with its length; returns the status and the answer's body."""
    status, _, answer = request(port, "PUT", "/s/%s%s" % (stream["id"], query), body,
                                {"X-Ruxo-Key": key or stream["key"]})
    return status, answer


def end(port, stream, exit_code=0, reason="eof", key=None):
    return request(port, "POST", "/s/%s/end" % stream["id"],
                   json.dumps({"exit": exit_code, "reason": reason}),
                   {"X-Ruxo-Key": key or stream["key"]})[0]


def try_put(port, stream, body, query=""):
    """`put`'s status, or None when the connection failed."""
    try:
        return put(port, stream, body, query)[0]
    except (ConnectionError, OSError, http.client.HTTPException):
        return None


def retry_put(port, stream, body, query="", timeout=WAIT):
    """Uploads `body` until the answer is neither 503 nor 409 (nor a failed connection),
    for at most `timeout` seconds; returns the last status."""
    deadline = time.monotonic() + timeout
    while True:
        status = try_put(port, stream, body, query)
        if status not in (None, 409, 503) or time.monotonic() > deadline:
            return status
        time.sleep(0.2)


def retry_end(port, stream, timeout=WAIT):
    """Ends the stream, calling again while the instance answers 503 (its store link
    still coming back), for at most `timeout` seconds; returns the last status."""
    deadline = time.monotonic() + timeout
    while True:
        status = end(port, stream)
        if status != 503 or time.monotonic() > deadline:
            return status
        time.sleep(0.2)


async def open_upload(port, stream, query="", key=None):
    """Sends the head of a chunked PUT; returns the connection."""
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), WAIT)
    writer.write(("PUT /s/%s%s HTTP/1.1\r\nHost: x\r\nX-Ruxo-Key: %s\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n"
                  % (stream["id"], query, key or stream["key"])).encode())
    await writer.drain()
    return reader, writer


async def send_chunk(writer, data):
    writer.write(b"%x\r\n%s\r\n" % (len(data), data))
    await asyncio.wait_for(writer.drain(), WAIT)


async def answer_status(reader):
    line = await asyncio.wait_for(reader.readline(), WAIT)
    return int(line.split()[1]) if line else None


async def finish_upload(reader, writer):
    """Ends the body; returns the answer's status."""
    writer.write(b"0\r\n\r\n")
    await writer.drain()
    status = await answer_status(reader)
    writer.close()
    return status


class Feed:
    """A viewer of GET /s/{id}/events that, when its feed closes without the end event,
    comes back with Last-Event-ID to the next of `ports` (round robin), as the browser
    viewer does. `data` is the stream's bytes as received, across reconnections."""

    def __init__(self, ports, stream_id, limit=1 << 22):
        self.ports, self.stream_id, self.limit = list(ports), stream_id, limit
        self.data = bytearray()
        self.last_id = None
        self.end = None
        self.gaps = []
        self.times = []  # (stream offset, Unix ms) from the "t" of the data events
        self.connections = []  # (port, status) per connection made
        self.connected = asyncio.Event()

    async def _once(self, port):
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", port, limit=self.limit), WAIT)
        try:
            extra = "Last-Event-ID: %s\r\n" % self.last_id if self.last_id else ""
            writer.write(("GET /s/%s/events HTTP/1.1\r\nHost: x\r\n%s\r\n"
                          % (self.stream_id, extra)).encode())
            await writer.drain()
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), WAIT)
            status = int(head.split()[1])
            self.connections.append((port, status))
            if status != 200:
                return
            self.connected.set()
            kind, ident, lines = "message", None, []
            while True:
                # The server sends a comment at least every 15 s on a quiet feed.
                line = await asyncio.wait_for(reader.readline(), 2 * WAIT)
                if not line:
                    return
                line = line.rstrip(b"\n").decode()
                if line:
                    field, _, value = line.partition(": ")
                    if field == "event":
                        kind = value
                    elif field == "id":
                        ident = value
                    elif field == "data":
                        lines.append(value)
                    continue
                if lines:
                    text = "\n".join(lines)
                    data = json.loads(text)
                    if kind == "message":
                        self.data += base64.b64decode(data["b"], validate=True)
                        self.times += event_times(event_start(ident, text), text)
                    elif kind == "gap":
                        self.gaps.append(data)
                    elif kind == "end":
                        self.end = data
                        return
                    if ident is not None:
                        self.last_id = ident
                kind, ident, lines = "message", None, []
        finally:
            writer.close()

    async def run(self, timeout=120, first=0):
        deadline = time.monotonic() + timeout
        turn = first
        while self.end is None:
            if time.monotonic() > deadline:
                raise AssertionError("feed of %s did not end; connections %s"
                                     % (self.stream_id, self.connections))
            try:
                await asyncio.wait_for(self._once(self.ports[turn % len(self.ports)]),
                                       max(deadline - time.monotonic(), 0.1))
            except (ConnectionError, OSError, asyncio.IncompleteReadError):
                self.connections.append((self.ports[turn % len(self.ports)], "closed"))
            except asyncio.TimeoutError:
                raise AssertionError("feed of %s did not end: %d bytes, connections %s"
                                     % (self.stream_id, len(self.data), self.connections))
            if self.end is None:
                turn += 1
                await asyncio.sleep(0.2)
        return self


def run(coro, timeout=240):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def redis_call(sock, *args):
    """One command on a raw connection to Redis, and its reply (a short one)."""
    words = [a.encode() for a in args]
    sock.sendall(b"*%d\r\n" % len(words) +
                 b"".join(b"$%d\r\n%s\r\n" % (len(w), w) for w in words))
    return sock.recv(65536)


def numbered_lines(count, tag, seed=1):
    rng = random.Random(seed)
    return [b"%s %05d %s\n" % (tag, i, bytes(rng.choice(b"abcdefghij \x1b[m") for _ in
                                              range(rng.randint(10, 120))))
            for i in range(count)]


# ---- tests ---------------------------------------------------------------------------------

class ClusterTest(unittest.TestCase):
    """Redis, instances A and B on it, and nginx in front of both."""

    instances = 2
    # Flags of every instance the test starts.
    instance_flags = ()

    def setUp(self):
        work = tempfile.TemporaryDirectory(prefix="ruxo-redis-")
        self.addCleanup(work.cleanup)
        self.work = work.name
        self.redis = RedisServer(os.path.join(self.work, "redis"))
        self.addCleanup(self.redis.kill)
        self.store = "redis://127.0.0.1:%d" % self.redis.port
        self.servers = [self.start_instance() for _ in range(self.instances)]
        self.a, self.b = self.servers[0], self.servers[-1]
        self.nginx = Nginx(self.work, [s.port for s in self.servers])
        self.addCleanup(self.nginx.stop)

    def start_instance(self, *flags):
        instance = Instance(self.store, *self.instance_flags, *flags)
        self.addCleanup(instance.stop)
        return instance

    def wait_for_store(self, stream):
        """Waits until every instance reads `stream` from the store again (it reconnects
        by itself after Redis came back)."""
        for server in self.servers:
            back = wait_until(lambda: request(server.port, "GET", "/s/%s/raw" % stream["id"])[0]
                              != 503, WAIT, 0.1)
            self.assertTrue(back, "%s did not reconnect to Redis" % server.base)

    def settled_raw(self, port, stream):
        """/raw once it no longer grows: what the stream holds after a writer went away."""
        held = self.raw(port, stream)
        for _ in range(int(WAIT / 0.5)):
            time.sleep(0.5)
            again = self.raw(port, stream)
            if again == held:
                break
            held = again
        return held

    def raw(self, port, stream):
        status, _, body = request(port, "GET", "/s/%s/raw" % stream["id"])
        self.assertEqual(status, 200, body)
        return body


def store_line(server):
    """The line that names the store, one of the two start lines with "listening on"."""
    def start_lines():
        lines = [line.strip() for line in list(server.log)]
        listening = lines.index("ruxo-server: listening on %s" % server.base)
        return lines[max(listening - 1, 0):listening + 2] if any(
            line.startswith("ruxo-server: store: ") for line in lines) else None
    lines = wait_until(start_lines, WAIT) or []
    return next((line for line in lines if line.startswith("ruxo-server: store: ")), None)


class StartTest(ClusterTest):
    def test_store_is_named_before_listening_and_on_the_landing_page(self):
        for server in self.servers:
            self.assertEqual(store_line(server), "ruxo-server: store: redis %s" % self.store)
            status, _, page = server.request("GET", "/")
            self.assertEqual(status, 200)
            self.assertIn(self.store.encode(), page)

    def test_password_is_never_shown(self):
        secret = "s3cret-%d" % random.randrange(1 << 30)
        locked = RedisServer(os.path.join(self.work, "locked"), password=secret)
        self.addCleanup(locked.kill)
        address = "127.0.0.1:%d" % locked.port
        server = Instance("redis://default:%s@%s" % (secret, address))
        self.addCleanup(server.stop)
        self.assertEqual(store_line(server),
                         "ruxo-server: store: redis redis://default:xxxxx@%s" % address)
        stream = server.create()
        self.assertEqual(put(server.port, stream, b"locked\n")[0], 200)
        self.assertEqual(self.raw(server.port, stream), b"locked\n")
        page = server.request("GET", "/")[2]
        server.stop()
        self.assertNotIn(secret, "".join(server.log))
        self.assertNotIn(secret.encode(), page)


class ClientTest(ClusterTest):
    """The client through nginx: every call may land on either instance."""

    def client(self, args, stdin=b""):
        out = subprocess.run([CLIENT, *args], input=stdin, capture_output=True, timeout=120,
                             env=dict(os.environ, RUXO_SERVER="http://127.0.0.1:%d"
                                      % self.nginx.port))
        return out.returncode, out.stdout, out.stderr.decode(errors="replace")

    def test_pipe_and_run_modes(self):
        lines = b"".join(numbered_lines(300, b"line"))
        script = "printf 'first\\nsecond\\n'; sleep 0.3; printf 'third\\n'; exit 3"
        cases = [
            # name, arguments, standard input, exit status, what the stream holds, end
            ("pipe", ["-no-echo"], lines, 0, lines, {"exit": None, "reason": "eof"}),
            ("run", ["run", "-no-echo", "--", "sh", "-c", script], b"", 3,
             b"first\nsecond\nthird\n", {"exit": 3, "reason": "eof"}),
        ]
        for name, args, stdin, status, held, ending in cases:
            with self.subTest(name):
                got_status, _, err = self.client(args, stdin)
                self.assertEqual(got_status, status, err)
                stream_id = re.search(r"/s/([A-Za-z0-9_-]+)", err).group(1)
                stream = {"id": stream_id}
                for server in self.servers:
                    self.assertEqual(self.raw(server.port, stream), held)
                    feed = run(Feed([server.port], stream_id).run())
                    self.assertEqual(bytes(feed.data), held)
                    self.assertEqual({k: feed.end[k] for k in ("exit", "reason")}, ending)
        # Both instances took part: nginx passes the calls in turn.
        for server in self.servers:
            self.assertTrue(any(re.search(r"(PUT|POST) /", line) for line in server.log),
                            server.log)

    def test_selftest_passes(self):
        status, out, err = self.client(["selftest"])
        self.assertEqual(status, 0, out + err.encode())
        self.assertIn(b"selftest: PASS", out + err.encode())


class FanOutTest(ClusterTest):
    def test_200_viewers_on_both_instances_receive_every_byte_in_order(self):
        stream = self.a.create(title="fan-out")
        pieces = numbered_lines(400, b"fan", seed=7)
        pieces += [os.urandom(random.Random(i).randint(1, 20000)) for i in range(40)]
        whole = b"".join(pieces)

        async def scenario():
            # Half the viewers on each instance; the upload goes into B.
            feeds = [Feed([s.port], stream["id"]) for _ in range(100) for s in self.servers]
            tasks = [asyncio.create_task(f.run(timeout=200)) for f in feeds]
            await asyncio.wait_for(asyncio.gather(*(f.connected.wait() for f in feeds)), WAIT)
            reader, writer = await open_upload(self.b.port, stream)
            for i, piece in enumerate(pieces):
                await send_chunk(writer, piece)
                await asyncio.sleep(0.02 if i < 50 else 0.001)
            status = await finish_upload(reader, writer)
            await asyncio.wait_for(asyncio.gather(*tasks), 200)
            return feeds, status

        feeds, status = run(scenario())
        self.assertEqual(status, 200)
        expected = hashlib.sha256(whole).hexdigest()
        for feed in feeds:
            self.assertEqual(hashlib.sha256(feed.data).hexdigest(), expected)
            self.assertEqual(feed.gaps, [])
            self.assertEqual(feed.end["reason"], "eof")
            # One connection each: nothing was dropped on the way.
            self.assertEqual(len(feed.connections), 1, feed.connections)
        self.assertEqual(self.raw(self.a.port, stream), whole)


class InstanceLossTest(ClusterTest):
    def test_kill_mid_stream_viewers_resume_on_the_other_instance(self):
        stream = self.b.create()
        lines = numbered_lines(600, b"crash", seed=3)
        whole = b"".join(lines)
        acknowledged = 200  # lines in finished uploads into A before the crash

        async def scenario():
            # Viewers of A resume on B once A is gone; B's viewers stay where they are.
            on_a = [Feed([self.a.port, self.b.port], stream["id"]) for _ in range(20)]
            on_b = [Feed([self.b.port], stream["id"]) for _ in range(20)]
            tasks = [asyncio.create_task(f.run(timeout=180)) for f in on_a + on_b]
            await asyncio.wait_for(asyncio.gather(*(f.connected.wait() for f in on_a + on_b)),
                                   WAIT)
            loop = asyncio.get_running_loop()
            for start in range(0, acknowledged, 50):
                status, answer = await loop.run_in_executor(
                    None, put, self.a.port, stream, b"".join(lines[start:start + 50]),
                    "?keepopen=1")
                self.assertEqual((status, json.loads(answer)["bytes"]),
                                 (200, len(b"".join(lines[start:start + 50]))))
            # Then one more upload into A, killed half way.
            reader, writer = await open_upload(self.a.port, stream, "?keepopen=1")
            for line in lines[acknowledged:400]:
                await send_chunk(writer, line)
                await asyncio.sleep(0.002)
            await asyncio.sleep(0.3)
            self.a.proc.send_signal(signal.SIGKILL)
            try:
                rest = await asyncio.wait_for(reader.read(), WAIT)
            except ConnectionError:
                rest = b""
            writer.close()
            held = await loop.run_in_executor(None, self.settled_raw, self.b.port, stream)
            # The rest goes into B once A's claim on the upload has lapsed.
            uploaded_at = time.monotonic()
            refused = 0
            while True:
                status = await loop.run_in_executor(None, try_put, self.b.port, stream,
                                                    whole[len(held):], "?keepopen=1")
                if status not in (409, None) or time.monotonic() - uploaded_at > LEASE + WAIT:
                    break
                refused += 1
                await asyncio.sleep(0.5)
            self.assertEqual(status, 200)
            self.assertEqual(await loop.run_in_executor(None, end, self.b.port, stream), 204)
            await asyncio.wait_for(asyncio.gather(*tasks), 180)
            return on_a, on_b, rest, held, refused, time.monotonic() - uploaded_at

        on_a, on_b, rest, held, refused, waited = run(scenario())
        self.assertEqual(rest, b"")  # A's upload connection just closed
        self.assertEqual(held, whole[:len(held)])
        self.assertGreaterEqual(len(held), len(b"".join(lines[:acknowledged])))
        self.assertGreater(refused, 0, "the dead instance's upload was not held for a while")
        self.assertLess(waited, LEASE + WAIT)
        for feed in on_a + on_b:
            self.assertEqual(bytes(feed.data), whole)
            self.assertEqual(feed.gaps, [])
            self.assertEqual(feed.end["reason"], "eof")
        for feed in on_a:
            self.assertEqual(feed.connections[0], (self.a.port, 200))
            self.assertIn((self.b.port, 200), feed.connections)
        for feed in on_b:
            self.assertEqual(feed.connections, [(self.b.port, 200)])
        print("\n  after the kill, B held %d of %d bytes; the upload waited %.1f s for the "
              "lease" % (len(held), len(whole), waited), file=sys.stderr)

    def lose_uploading_instance(self, lines, limit, lose):
        """Uploads `lines` into instance A while a viewer follows on B, loses A by
        `lose` (which returns A's exit status, or None) once the viewer has every line,
        and waits up to `limit` seconds for the end: the viewer's feed, that status, and
        the seconds from the loss to the end."""
        stream = self.b.create()
        whole = b"".join(lines)

        async def scenario():
            feed = Feed([self.b.port], stream["id"])
            task = asyncio.create_task(feed.run(timeout=limit + WAIT))
            await asyncio.wait_for(feed.connected.wait(), WAIT)
            _, writer = await open_upload(self.a.port, stream)
            await send_chunk(writer, whole)
            deadline = time.monotonic() + WAIT
            while len(feed.data) < len(whole) and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            lost = time.monotonic()
            status = await asyncio.get_running_loop().run_in_executor(None, lose)
            writer.close()
            await asyncio.wait_for(task, limit)
            return feed, status, time.monotonic() - lost

        feed, status, waited = run(scenario())
        self.assertEqual(bytes(feed.data), whole)
        self.assertEqual(feed.gaps, [])
        self.assertEqual((feed.end["reason"], feed.end["exit"]), ("interrupted", None))
        # Not before the uploader had its grace time to come back.
        self.assertGreaterEqual(waited, GRACE)
        self.assertEqual(self.raw(self.b.port, stream), whole)
        return status, waited

    def test_a_stream_whose_uploading_instance_died_ends_as_interrupted(self):
        _, waited = self.lose_uploading_instance(
            numbered_lines(100, b"orphan", seed=5), LEASE + HEARTBEAT + GRACE + WAIT,
            lambda: self.a.proc.send_signal(signal.SIGKILL))
        print("\n  ended as interrupted %.1f s after the uploading instance was killed"
              % waited, file=sys.stderr)

    def test_a_stream_whose_uploading_instance_stopped_ends_as_interrupted(self):
        # A clean stop that cuts the upload (SIGINT, or the end of a drain) leaves the trace
        # a dead instance leaves: the cut upload's stream is ended as interrupted by
        # another instance, for uploaders (curl) that end nothing.
        status, waited = self.lose_uploading_instance(
            numbered_lines(100, b"stopped", seed=6), HEARTBEAT + GRACE + WAIT,
            lambda: self.a.stop(signal.SIGINT))
        self.assertEqual(status, 0)
        print("\n  ended as interrupted %.1f s after the uploading instance was stopped" % waited,
              file=sys.stderr)

    def test_restarting_an_instance_leaves_its_streams_live(self):
        stream = self.a.create(title="survivor")

        async def scenario():
            feed = Feed([self.b.port], stream["id"])
            task = asyncio.create_task(feed.run(timeout=120))
            await asyncio.wait_for(feed.connected.wait(), WAIT)
            loop = asyncio.get_running_loop()
            first = await loop.run_in_executor(None, put, self.a.port, stream, b"before\n",
                                               "?keepopen=1")
            self.assertEqual(self.a.stop(), 0)
            again = self.start_instance()
            await asyncio.sleep(1)
            self.assertIsNone(feed.end, "stopping an instance ended the stream")
            second = await loop.run_in_executor(None, put, again.port, stream, b"after\n",
                                                "?keepopen=1")
            ended = await loop.run_in_executor(None, end, again.port, stream)
            await asyncio.wait_for(task, WAIT)
            return feed, first, second, ended, again

        feed, first, second, ended, again = run(scenario())
        self.assertEqual((first[0], second[0], ended), (200, 200, 204))
        self.assertEqual(bytes(feed.data), b"before\nafter\n")
        self.assertEqual(feed.end["reason"], "eof")
        self.assertIn(b"survivor", again.request("GET", "/s/%s" % stream["id"])[2])


    def test_times_outlive_the_instance_that_took_the_output(self):
        stream = self.a.create(title="timed")
        began = time.time()
        self.assertEqual(put(self.a.port, stream, b"first\n", "?keepopen=1")[0], 200)
        time.sleep(1.5)  # the time between the lines, which the test measures
        self.assertEqual(put(self.a.port, stream, b"second\n")[0], 200)
        finished = time.time()
        path = "/s/%s/raw?timestamps=1" % stream["id"]
        status, _, before = request(self.a.port, "GET", path)
        self.assertEqual(status, 200, before)
        self.assertEqual(self.a.stop(), 0)
        again = self.start_instance()

        status, _, after = request(again.port, "GET", path)
        self.assertEqual((status, after), (200, before))
        lines = stamped_lines(after)
        self.assertEqual([line for _, line in lines], [b"first\n", b"second\n"])
        sent = [ms for ms, _ in lines]
        self.assertGreaterEqual(sent[1] - sent[0], 1200, lines)
        for ms in sent:
            self.assertTrue(int(began * 1000) - 1 <= ms <= int(finished * 1000) + 1, lines)
        feed = run(Feed([again.port], stream["id"]).run(timeout=WAIT))
        self.assertEqual(bytes(feed.data), b"first\nsecond\n")
        self.assertEqual([time_at(feed.times, 0), time_at(feed.times, 6)], sent)


class DrainTest(ClusterTest):
    """A rolling restart: instance A drains after SIGTERM while B, A's backup behind
    nginx, takes what A no longer accepts."""

    # A command that prints a line every 100 ms, 30 of them, then exits with 7.
    COMMAND = 'for i in $(seq 1 30); do echo "line $i"; sleep 0.1; done; exit 7'

    def test_a_running_command_and_its_viewers_go_on_through_the_other_instance(self):
        nginx = Nginx(os.path.join(self.work, "rolling"), [self.a.port, self.b.port], backup=True)
        self.addCleanup(nginx.stop)
        whole = b"".join(b"line %d\n" % i for i in range(1, 31))

        async def scenario():
            client = await asyncio.create_subprocess_exec(
                CLIENT, "run", "-server", "http://127.0.0.1:%d" % nginx.port, "--", "sh", "-c",
                self.COMMAND, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE, preexec_fn=die_with_parent)
            try:
                said = b""
                while not re.search(rb"/s/([0-9a-f]+)", said):
                    line = await asyncio.wait_for(client.stderr.readline(), WAIT)
                    self.assertTrue(line, said)
                    said += line
                stream_id = re.search(rb"/s/([0-9a-f]+)", said).group(1).decode()
                # Watched on A, which takes the upload; back on B once A lets it go.
                feed = Feed([self.a.port, self.b.port], stream_id)
                task = asyncio.create_task(feed.run(timeout=2 * WAIT))
                deadline = time.monotonic() + WAIT
                while b"line 3\n" not in feed.data and time.monotonic() < deadline:
                    await asyncio.sleep(0.02)
                self.assertIn(b"line 3\n", feed.data)
                self.a.proc.send_signal(signal.SIGTERM)
                loop = asyncio.get_running_loop()
                # New work meanwhile goes to B.
                created = await loop.run_in_executor(
                    None, request, nginx.port, "POST", "/api/streams", b"{}")
                status = await asyncio.wait_for(client.wait(), WAIT)
                await asyncio.wait_for(task, 2 * WAIT)
                # A stops by itself once the upload is over.
                stopped = await loop.run_in_executor(None, self.a.proc.wait, WAIT)
                return status, feed, created, stopped
            finally:
                if client.returncode is None:
                    client.kill()
                    await client.wait()

        status, feed, created, stopped = run(scenario())
        self.assertEqual(status, 7)
        self.assertEqual(stopped, 0)
        lines = [line.strip() for line in self.a.log]
        drained = next((i for i, line in enumerate(lines) if line.endswith("drained")), None)
        self.assertIsNotNone(drained, lines)
        # A let its viewer go at once, not at its stop.
        feed_ended = next(i for i, line in enumerate(lines) if "/events 200" in line)
        self.assertLess(feed_ended, drained, lines)
        self.assertEqual(created[0], 201, created)
        # Every line once, in order, across the move.
        self.assertEqual(bytes(feed.data), whole)
        self.assertEqual(feed.gaps, [])
        self.assertEqual((feed.end["exit"], feed.end["reason"]), (7, "eof"))
        self.assertEqual(feed.connections[0], (self.a.port, 200))
        self.assertEqual(feed.connections[-1], (self.b.port, 200))


class RedisRestartTest(ClusterTest):
    def test_state_and_history_survive_a_clean_restart(self):
        cases = [
            # name, the first upload's query, what is uploaded after the restart
            ("live, between two uploads", "?keepopen=1", b"".join(numbered_lines(300, b"two"))),
            ("ended before the restart", "", None),
        ]
        finished = []

        def show_logs():
            # After a failure, what the instances logged tells which call went wrong.
            if len(finished) < len(cases):
                for server in self.servers:
                    print("\n  %s:\n%s" % (server.base, "".join(server.log[-12:])),
                          file=sys.stderr)

        self.addCleanup(show_logs)
        for name, query, second in cases:
            with self.subTest(name):
                stream = self.a.create(title="kept: %s" % name, ttl="1h")
                first = b"".join(numbered_lines(500, b"one"))

                async def scenario():
                    feed = Feed([self.b.port, self.a.port], stream["id"])
                    task = asyncio.create_task(feed.run(timeout=100))
                    await asyncio.wait_for(feed.connected.wait(), WAIT)
                    loop = asyncio.get_running_loop()
                    status = await loop.run_in_executor(None, put, self.a.port, stream, first,
                                                        query)
                    self.assertEqual(status[0], 200)
                    deadline = time.monotonic() + WAIT
                    while len(feed.data) < len(first) and time.monotonic() < deadline:
                        await asyncio.sleep(0.01)
                    # On this thread: a child dies with the thread that started it.
                    self.redis.restart()
                    after = []
                    if second:
                        # A call may meet an instance still reconnecting: retry a while.
                        after.append(await loop.run_in_executor(None, retry_put, self.b.port,
                                                                stream, second, "?keepopen=1"))
                        after.append(await loop.run_in_executor(None, retry_end, self.a.port,
                                                                stream))
                    await asyncio.wait_for(task, 110)
                    return feed, after

                feed, after = run(scenario())
                whole = first + (second or b"")
                self.wait_for_store(stream)
                self.assertEqual(after, [200, 204] if second else [])
                self.assertEqual(bytes(feed.data), whole)
                self.assertEqual(feed.gaps, [])
                self.assertEqual(feed.end["reason"], "eof")
                for server in self.servers:
                    self.assertEqual(self.raw(server.port, stream), whole)
                    page = server.request("GET", "/s/%s" % stream["id"])[2]
                    self.assertIn(("kept: %s" % name).encode(), page)
                    # Still ended after the restart: no upload reopens it.
                    self.assertEqual(put(server.port, stream, b"late\n")[0], 409)
                    late = run(Feed([server.port], stream["id"]).run(timeout=WAIT))
                    self.assertEqual((bytes(late.data), late.end["reason"]), (whole, "eof"))
                finished.append(name)


class RedisDownTest(ClusterTest):
    # A running upload waits this long for Redis before it fails.
    instance_flags = ("-store-outage", "3s")

    def test_calls_fail_fast_while_redis_is_down_and_work_once_it_is_back(self):
        stream = self.a.create()

        async def scenario():
            loop = asyncio.get_running_loop()
            feed = Feed([self.b.port], stream["id"])
            feed_task = asyncio.create_task(feed._once(self.b.port))
            await asyncio.wait_for(feed.connected.wait(), WAIT)
            reader, writer = await open_upload(self.a.port, stream, "?keepopen=1")
            await send_chunk(writer, b"before\n")
            deadline = time.monotonic() + WAIT
            while bytes(feed.data) != b"before\n" and time.monotonic() < deadline:
                if feed_task.done():
                    # Dropped before the line came (B's link to Redis was not up yet):
                    # come back, as the browser viewer does.
                    print("\n  B dropped a new feed: %s" % feed.connections, file=sys.stderr)
                    feed_task = asyncio.create_task(feed._once(self.b.port))
                await asyncio.sleep(0.01)
            self.assertEqual(bytes(feed.data), b"before\n",
                             "a line did not reach B's viewer: %s %s"
                             % (feed.connections, self.b.log[-3:]))
            await loop.run_in_executor(None, self.redis.stop)
            stopped = time.monotonic()

            async def feed_closes():
                # The open feed closes (the viewer would show "reconnecting").
                try:
                    await asyncio.wait_for(asyncio.shield(feed_task), 10)
                except (ConnectionError, asyncio.TimeoutError):
                    pass
                return time.monotonic() - stopped if feed_task.done() else None

            async def upload_fails():
                # The running upload fails once Redis has been away for the outage
                # time: an error answer or a closed connection, while its writer goes
                # on sending.
                answer = asyncio.create_task(reader.read(4096))
                try:
                    while not answer.done() and time.monotonic() - stopped < 20:
                        await send_chunk(writer, b"during\n")
                        await asyncio.sleep(0.05)
                except (ConnectionError, asyncio.TimeoutError):
                    pass  # closed, or no longer read: the answer tells which
                try:
                    outcome = await asyncio.wait_for(answer, 5)
                except ConnectionError:
                    outcome = b"reset"
                except asyncio.TimeoutError:
                    outcome = None
                writer.close()
                return outcome, time.monotonic() - stopped

            feed_closed, (upload_outcome, upload_failed) = await asyncio.gather(
                feed_closes(), upload_fails())
            answers = {}
            for server, name in ((self.a, "A"), (self.b, "B")):
                started = time.monotonic()
                answers["create on " + name] = await loop.run_in_executor(
                    None, server.request, "POST", "/api/streams", b"{}")
                answers["feed on " + name] = await loop.run_in_executor(
                    None, server.request, "GET", "/s/%s/events" % stream["id"])
                answers["time on " + name] = time.monotonic() - started
            return feed, feed_closed, upload_outcome, upload_failed, answers

        feed, feed_closed, outcome, upload_failed, answers = run(scenario())
        self.assertIsNotNone(outcome, "the upload neither failed nor was answered")
        self.assertLess(upload_failed, 15)
        self.assertTrue(outcome == b"" or outcome == b"reset" or
                        re.match(rb"HTTP/1\.1 5\d\d ", outcome), outcome)
        for name in ("A", "B"):
            status, _, body = answers["create on " + name]
            self.assertEqual(status, 503, body)
            self.assertTrue(body.strip(), "a 503 without a reason")
            self.assertEqual(answers["feed on " + name][0], 503)
            self.assertLess(answers["time on " + name], 10)
        self.assertIsNone(feed.end)
        self.assertIsNotNone(feed_closed, "the open feed was not closed within 10 s")

        # Redis comes back: both instances work again, without a restart.
        self.redis.restart()
        restarted = time.monotonic()
        for server in self.servers:
            status = wait_until(lambda: server.request("POST", "/api/streams", b"{}")[0] == 201,
                                WAIT, 0.2)
            self.assertTrue(status, "no create on %s after Redis came back" % server.base)
        # The stream from before is still there, and takes an upload again.
        fresh = self.b.create()
        self.assertEqual(put(self.a.port, fresh, b"again\n")[0], 200)
        self.assertEqual(self.raw(self.b.port, fresh), b"again\n")
        held = self.raw(self.b.port, stream)
        self.assertTrue(held.startswith(b"before\n"), held)
        # The failed upload's claim lapses by itself: Redis could not be told.
        self.assertEqual(retry_put(self.b.port, stream, b"after\n", timeout=LEASE + WAIT), 200)
        self.assertLess(time.monotonic() - restarted, LEASE + WAIT)
        for server in self.servers:
            feed = run(Feed([server.port], stream["id"]).run(timeout=WAIT))
            self.assertEqual(bytes(feed.data), held + b"after\n")
            self.assertEqual(feed.end["reason"], "eof")

    def test_viewers_that_come_while_the_live_link_is_down_are_sent_back_until_it_is_up(self):
        # B's subscription link is cut, and Redis takes no new connection for a while:
        # B's viewers are closed, and those that come back meanwhile are closed at once
        # (their copy of the stream would hear nothing), until the link is up again. A's
        # is cut too: it listens for removals while it runs the upload.
        stream = self.a.create()
        lines = numbered_lines(100, b"link", seed=9)

        async def scenario():
            loop = asyncio.get_running_loop()
            feeds = [Feed([self.b.port], stream["id"]) for _ in range(3)]
            tasks = [asyncio.create_task(f.run(timeout=90)) for f in feeds]
            await asyncio.wait_for(asyncio.gather(*(f.connected.wait() for f in feeds)), WAIT)
            reader, writer = await open_upload(self.a.port, stream)
            for line in lines[:50]:
                await send_chunk(writer, line)
            removals = await loop.run_in_executor(None, wait_until, lambda: self.redis.cli(
                "PUBSUB", "NUMSUB", "ruxo:removed") == "ruxo:removed\n1", WAIT)
            self.assertTrue(removals)
            with socket.create_connection(("127.0.0.1", self.redis.port), WAIT) as admin:
                admin.settimeout(WAIT)
                clients = int(re.search(rb"connected_clients:(\d+)",
                                        redis_call(admin, "INFO", "clients")).group(1))
                # Room for every connection but the two cut.
                redis_call(admin, "CONFIG", "SET", "maxclients", str(clients - 2))
                self.assertEqual(redis_call(admin, "CLIENT", "KILL", "TYPE", "pubsub"), b":2\r\n")
                refused = await loop.run_in_executor(None, wait_until, lambda: all(
                    len(f.connections) >= 3 for f in feeds), WAIT)
                redis_call(admin, "CONFIG", "SET", "maxclients", "10000")
            for line in lines[50:]:
                await send_chunk(writer, line)
            status = await finish_upload(reader, writer)
            await asyncio.wait_for(asyncio.gather(*tasks), 100)
            return feeds, refused, status

        feeds, refused, status = run(scenario(), timeout=150)
        self.assertEqual(status, 200)
        self.assertTrue(refused, "viewers were not sent back while the link was down")
        for feed in feeds:
            self.assertEqual(bytes(feed.data), b"".join(lines))
            self.assertEqual(feed.gaps, [])
            self.assertEqual(feed.end["reason"], "eof")
        self.assertTrue(any("dropped: store link lost" in line for line in self.b.log))


class AccessTest(ClusterTest):
    def test_answers_are_the_same_on_every_instance(self):
        stream = self.a.create()
        other = self.b.create()

        async def scenario():
            loop = asyncio.get_running_loop()
            results = {}
            reader, writer = await open_upload(self.a.port, stream)
            await send_chunk(writer, b"held by A\n")
            stored = await loop.run_in_executor(None, wait_until, lambda: request(
                self.b.port, "GET", "/s/%s/raw" % stream["id"])[2] == b"held by A\n")
            self.assertTrue(stored)
            r, w = await open_upload(self.b.port, stream)
            results["second upload on B"] = await answer_status(r)
            w.close()
            r, w = await open_upload(self.b.port, stream, key=other["key"])
            results["wrong key on B"] = await answer_status(r)
            w.close()
            results["end with wrong key on B"] = await loop.run_in_executor(
                None, end, self.b.port, stream, 1, "eof", other["key"])
            results["unknown stream on B"] = (await loop.run_in_executor(
                None, put, self.b.port, {"id": "0" * 24, "key": stream["key"]}, b"x"))[0]
            results["upload on A"] = await finish_upload(reader, writer)
            results["upload after the end on B"] = (await loop.run_in_executor(
                None, put, self.b.port, stream, b"late\n"))[0]
            return results

        self.assertEqual(run(scenario()), {
            "second upload on B": 409, "wrong key on B": 403, "end with wrong key on B": 403,
            "unknown stream on B": 404, "upload on A": 200, "upload after the end on B": 409})
        self.assertEqual(self.raw(self.b.port, stream), b"held by A\n")

    def test_a_stream_never_uploaded_to_ends_as_abandoned(self):
        # C lets streams created through it wait 5 s for their first upload.
        creator = self.start_instance("-unstarted-timeout", "5s")
        # Created first, the uploading stream is checked first: C's checks go out in the
        # order the streams were made, over one link, so by the time the other stream is
        # ended the check of this one has found its upload and let it be.
        uploading, unstarted = creator.create(ttl="168h"), creator.create(ttl="168h")

        async def scenario():
            # An upload that stays open keeps its stream, even with nothing sent yet.
            _, writer = await open_upload(self.a.port, uploading)
            feed = Feed([self.b.port], unstarted["id"])
            await asyncio.wait_for(feed.run(timeout=WAIT), WAIT + 5)
            writer.close()
            # Its upload broke off, not ended: the next one is taken once A let go.
            deadline = time.monotonic() + WAIT
            while True:
                status, answer = await asyncio.get_running_loop().run_in_executor(
                    None, put, self.b.port, uploading, b"late\n", "?keepopen=1")
                if status != 409 or b"ended" in answer or time.monotonic() > deadline:
                    break
                await asyncio.sleep(0.2)
            return feed, (status, answer)

        feed, later = run(scenario())
        self.assertEqual((feed.end["reason"], feed.end["exit"]), ("abandoned", None))
        self.assertEqual(later, (200, b'{"bytes":5}'))

    def test_expired_stream_is_gone_everywhere(self):
        stream = self.a.create(ttl="2s")
        self.assertEqual(put(self.b.port, stream, b"short-lived\n", "?keepopen=1")[0], 200)
        paths = ["/s/%s", "/s/%s/raw", "/s/%s/events"]
        time.sleep(2)

        def all_gone():
            return all(request(s.port, "GET", p % stream["id"])[0] == 410
                       for s in self.servers for p in paths)

        self.assertTrue(wait_until(all_gone, WAIT, 0.2),
                        [(s.port, p, request(s.port, "GET", p % stream["id"])[0])
                         for s in self.servers for p in paths])
        for server in self.servers:
            self.assertEqual(put(server.port, stream, b"x")[0], 410)
            self.assertEqual(request(server.port, "GET", "/s/%s/raw" % ("0" * 24))[0], 404)


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    CLIENT = os.path.abspath(sys.argv.pop(1))
    missing = [name for name, found in (("redis-server", shutil.which("redis-server")),
                                        ("redis-cli", shutil.which("redis-cli")),
                                        ("nginx", nginx_binary())) if not found]
    if missing:
        print("skipped: %s not installed" % ", ".join(missing))
        sys.exit(SKIPPED)
    unittest.main(verbosity=2)
