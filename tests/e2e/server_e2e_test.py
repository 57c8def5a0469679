#!/usr/bin/env python3
"""End-to-end tests of ruxo-server over raw HTTP on loopback.

Usage: server_e2e_test.py PATH_TO_RUXO_SERVER [unittest args]

Every server listens on a port the kernel picks; every wait has a time-out; every
server process is stopped and reaped by the test that started it.

With RUXO_TEST_STORE=redis the servers keep their streams in a redis-server that the
test process starts on a free port of 127.0.0.1 with a temporary directory (and stops
at its end); tests of what only the memory store does are skipped, with the reason.
"""

import asyncio
import base64
import hashlib
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import tempfile
import subprocess
import sys
import threading
import time
import unittest

from certificate import throwaway_certificate
from line_times import event_start, event_times, stamped_lines, time_at
from redis_server import RedisServer, wait_until

SERVER = None
WAIT = 20  # seconds: the bound of every wait
STORE = os.environ.get("RUXO_TEST_STORE", "memory")
# The servers' threads: RUXO_TEST_THREADS, or 4, so that connections spread over threads
# on every machine; a test's own -threads comes later and wins.
THREADS = ("-threads", os.environ.get("RUXO_TEST_THREADS", "4"))
REDIS = None  # the RedisServer of the whole run, with RUXO_TEST_STORE=redis


def memory_store_only(reason):
    """Skips a test of what only the memory store does."""
    return unittest.skipIf(STORE != "memory", "with the shared store: " + reason)


class Server:
    """A ruxo-server child process on 127.0.0.1:0."""

    def __init__(self, *flags):
        if STORE == "redis":
            flags = (*flags, "-store", REDIS.url())
        self.proc = subprocess.Popen(
            [SERVER, "-listen", "127.0.0.1:0", *THREADS, *flags],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.log = []
        line = self.proc.stderr.readline().decode()
        self.log.append(line)
        match = re.match(r"ruxo-server: listening on http://127\.0\.0\.1:(\d+)$", line.strip())
        if not match:
            self.proc.kill()
            self.proc.wait()
            self.proc.stderr.close()
            raise AssertionError("unexpected first line: %r" % line)
        self.port = int(match.group(1))
        self.base = "http://127.0.0.1:%d" % self.port
        self.reader = threading.Thread(target=self._read_log, daemon=True)
        self.reader.start()

    def _read_log(self):
        for line in self.proc.stderr:
            self.log.append(line.decode(errors="replace"))

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(WAIT)
        self.proc.stderr.close()
        return self.proc.returncode

    def sanitized(self):
        """True for a build with AddressSanitizer, which holds freed memory back on
        purpose and shadows the rest: its resident memory says nothing of ours."""
        with open("/proc/%d/maps" % self.proc.pid) as maps:
            return "libasan" in maps.read()

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as status:
            fields = dict(line.split(":", 1) for line in status)
        return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()

    def create(self, **fields):
        status, _, body = self.request("POST", "/api/streams", json.dumps(fields),
                                       {"Content-Type": "application/json"})
        assert status == 201, (status, body)
        return json.loads(body)


# ---- raw HTTP over asyncio ------------------------------------------------------------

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
    await writer.drain()


async def finish_upload(reader, writer):
    """Ends the body; returns the answer's status."""
    writer.write(b"0\r\n\r\n")
    await writer.drain()
    status = await asyncio.wait_for(reader.readline(), WAIT)
    writer.close()
    return int(status.split()[1])


class Viewer:
    """A reader of GET /s/{id}/events that collects the stream's bytes."""

    def __init__(self, port, stream_id, last_event_id=None, rcvbuf=None, limit=1 << 22):
        self.port, self.stream_id = port, stream_id
        self.last_event_id, self.rcvbuf = last_event_id, rcvbuf
        # asyncio keeps reading the socket into its buffer, up to twice `limit`,
        # whether or not anyone reads the stream.
        self.limit = limit
        self.data = bytearray()
        self.events = []  # (type, id, data)
        self.end = None
        self.head = b""
        self.connected = asyncio.Event()
        self.arrivals = []  # (monotonic time, offset after it) per data event

    async def connect(self):
        sock = socket.socket()
        if self.rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
        sock.setblocking(False)
        await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", self.port))
        self.reader, self.writer = await asyncio.open_connection(sock=sock, limit=self.limit)
        extra = "Last-Event-ID: %s\r\n" % self.last_event_id if self.last_event_id else ""
        self.writer.write(("GET /s/%s/events HTTP/1.1\r\nHost: x\r\n%s\r\n"
                           % (self.stream_id, extra)).encode())
        await self.writer.drain()

    async def read_head(self):
        self.head = await asyncio.wait_for(self.reader.readuntil(b"\r\n\r\n"), WAIT)
        self.connected.set()

    async def run(self, max_events=None):
        """Reads events until the end event, the close, or `max_events` data events."""
        await self.connect()
        await self.read_head()
        kind, ident, lines = "message", None, []
        while True:
            line = await asyncio.wait_for(self.reader.readline(), WAIT)
            if not line:
                break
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
            if not lines:
                continue
            data = "\n".join(lines)
            self.events.append((kind, ident, data))
            if kind == "message":
                chunk = base64.b64decode(json.loads(data)["b"], validate=True)
                self.data += chunk
                self.arrivals.append((time.monotonic(), int(ident)))
                if max_events and sum(e[0] == "message" for e in self.events) >= max_events:
                    break
            elif kind == "end":
                self.end = json.loads(data)
                break
            kind, ident, lines = "message", None, []
        self.writer.close()
        return self


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 120))


# ---- tests ----------------------------------------------------------------------------

class ServerTest(unittest.TestCase):
    def start(self, *flags):
        server = Server(*flags)
        self.addCleanup(server.stop)
        return server


class FanOutTest(ServerTest):
    def test_200_viewers_each_receive_every_byte_in_order(self):
        # Every viewer comes from 127.0.0.1: no per-address caps.
        server = self.start("-conns-per-addr", "0", "-feeds-per-addr", "0")
        stream = server.create(title="fan-out")
        rng = random.Random(7)
        # Lines of random text: a line is never split, whatever TCP does to the chunk.
        # The first ones are short and paced, to measure the delivery time; the rest bulk.
        timed = 40
        pieces = [bytes(rng.choice(b"abcdefghij \x1b[m") for _ in range(
            rng.randint(20, 100) if i < timed else rng.randint(0, 3000))) + b"\n"
            for i in range(300)]
        expected = hashlib.sha256(b"".join(pieces)).hexdigest()

        async def scenario():
            viewers = [Viewer(server.port, stream["id"]) for _ in range(200)]
            tasks = [asyncio.create_task(v.run()) for v in viewers]
            await asyncio.wait_for(asyncio.gather(*(v.connected.wait() for v in viewers)), WAIT)
            reader, writer = await open_upload(server.port, stream)
            sent_at = []
            for piece in pieces:
                sent_at.append(time.monotonic())
                await send_chunk(writer, piece)
                await asyncio.sleep(0.05 if len(sent_at) <= timed else 0.002)
            self.assertEqual(await finish_upload(reader, writer), 200)
            rss = server.rss_kib()
            await asyncio.wait_for(asyncio.gather(*tasks), 60)
            return viewers, sent_at, rss

        viewers, sent_at, rss = run(scenario())
        for viewer in viewers:
            self.assertEqual(hashlib.sha256(viewer.data).hexdigest(), expected)
            self.assertEqual(viewer.end, {"at": viewer.end["at"], "exit": None, "reason": "eof"})
        # An event's id is the offset after it; what was queued for a viewer may come
        # coalesced, but an event ends at a line end, so a line never arrives split.
        offsets = [sum(len(p) for p in pieces[:i + 1]) for i in range(len(pieces))]
        for viewer in viewers:
            ids = [offset for _, offset in viewer.arrivals]
            self.assertEqual(ids, sorted(set(ids)))
            self.assertLessEqual(set(ids), set(offsets))
            self.assertEqual(ids[-1], offsets[-1])

        def arrival(viewer, offset):
            return next(at for at, end in viewer.arrivals if end >= offset)

        latencies = sorted((arrival(v, offsets[i]) - sent_at[i]) * 1000
                           for v in viewers for i in range(timed))
        print("\n  delivery of a line to 200 viewers: p50 %.1f ms, p99 %.1f ms, max %.1f ms; "
              "RSS %d KiB (peak %d KiB)" % (latencies[len(latencies) // 2],
                                            latencies[len(latencies) * 99 // 100],
                                            latencies[-1], rss[0], rss[1]), file=sys.stderr)


class SlowViewerTest(ServerTest):
    def test_viewer_that_stops_reading_is_dropped_while_others_go_on(self):
        server = self.start("-viewer-queue", "65536", "-history", "4194304")
        stream = server.create()
        block = os.urandom(32 * 1024)
        total = 6 * 1024 * 1024

        async def scenario():
            stalled = Viewer(server.port, stream["id"], rcvbuf=4096, limit=4096)
            await stalled.connect()
            await stalled.read_head()  # then never reads again
            good = Viewer(server.port, stream["id"])
            good_task = asyncio.create_task(good.run())
            await asyncio.wait_for(good.connected.wait(), WAIT)
            reader, writer = await open_upload(server.port, stream)
            sent = 0
            for _ in range(total // len(block)):
                await send_chunk(writer, block)
                sent += len(block)
                # Keep the reading viewer within its queue of the stream, however
                # slowly this machine runs it: only the stalled one falls behind.
                deadline = time.monotonic() + WAIT
                while len(good.data) < sent and time.monotonic() < deadline:
                    await asyncio.sleep(0.001)
            self.assertEqual(await finish_upload(reader, writer), 200)
            await asyncio.wait_for(good_task, 60)
            # The stalled viewer's connection was closed by the server: what it holds
            # ends early, without the end event.
            leftover = await asyncio.wait_for(stalled.reader.read(), WAIT)
            stalled.writer.close()
            return good, leftover

        good, leftover = run(scenario())
        self.assertEqual(bytes(good.data), block * (total // len(block)))
        self.assertEqual(good.end["reason"], "eof")
        self.assertNotIn(b"event: end", leftover)
        self.assertLess(len(leftover), total)
        self.assertTrue(any("dropped" in line for line in server.log), server.log)


class ResumeTest(ServerTest):
    def test_last_event_id_gets_exactly_the_missing_bytes(self):
        server = self.start()
        stream = server.create()
        pieces = [("piece %d\n" % i).encode() * (i + 1) for i in range(20)]

        async def scenario():
            reader, writer = await open_upload(server.port, stream, "?keepopen=1")
            for piece in pieces[:10]:
                await send_chunk(writer, piece)
            # What is queued for it may come as one event: it leaves after the first.
            first = Viewer(server.port, stream["id"])
            await first.run(max_events=1)
            for piece in pieces[10:]:
                await send_chunk(writer, piece)
            self.assertEqual(await finish_upload(reader, writer), 200)
            status, _, _ = server.request("POST", "/s/%s/end" % stream["id"],
                                          '{"exit":0,"reason":"eof"}',
                                          {"X-Ruxo-Key": stream["key"]})
            self.assertEqual(status, 204)
            last_id = first.events[-1][1]
            second = await Viewer(server.port, stream["id"], last_event_id=last_id).run()
            # An id inside a piece resumes inside it.
            middle = int(last_id) + 3
            third = await Viewer(server.port, stream["id"], last_event_id=middle).run()
            return first, second, third

        first, second, third = run(scenario())
        whole = b"".join(pieces)
        self.assertTrue(first.data)
        self.assertEqual(bytes(first.data), whole[:len(first.data)])
        self.assertEqual(bytes(first.data + second.data), whole)
        self.assertEqual(bytes(third.data), whole[len(first.data) + 3:])
        self.assertEqual(second.end["exit"], 0)


class RefusalTest(ServerTest):
    def test_refusals_leave_the_stream_unharmed(self):
        server = self.start()
        stream = server.create(title="t")
        other = server.create()

        async def scenario():
            viewer = Viewer(server.port, stream["id"])
            task = asyncio.create_task(viewer.run())
            await asyncio.wait_for(viewer.connected.wait(), WAIT)
            reader, writer = await open_upload(server.port, stream)
            await send_chunk(writer, b"before\n")
            # The upload holds the stream once its output is out: only then is another
            # upload second (connections may be served by different threads, in any order).
            deadline = time.monotonic() + WAIT
            while viewer.data != b"before\n" and time.monotonic() < deadline:
                await asyncio.sleep(0.01)
            results = {}
            # Wrong key (another stream's), unknown stream, a second upload, oversized bodies.
            r, w = await open_upload(server.port, stream, key=other["key"])
            results["wrong key"] = int((await asyncio.wait_for(r.readline(), WAIT)).split()[1])
            w.close()
            r, w = await open_upload(server.port, {"id": "0" * 24, "key": stream["key"]})
            results["unknown stream"] = int((await asyncio.wait_for(r.readline(), WAIT)).split()[1])
            w.close()
            r, w = await open_upload(server.port, stream)
            results["second upload"] = int((await asyncio.wait_for(r.readline(), WAIT)).split()[1])
            w.close()
            loop = asyncio.get_running_loop()
            results["oversized create"] = (await loop.run_in_executor(
                None, server.request, "POST", "/api/streams", b"{" + b" " * 70000 + b"}"))[0]
            results["oversized end"] = (await loop.run_in_executor(
                None, server.request, "POST", "/s/%s/end" % stream["id"],
                b"{" + b" " * 70000 + b"}", {"X-Ruxo-Key": stream["key"]}))[0]
            results["end with wrong key"] = (await loop.run_in_executor(
                None, server.request, "POST", "/s/%s/end" % stream["id"],
                b'{"exit":1,"reason":"eof"}', {"X-Ruxo-Key": other["key"]}))[0]
            await send_chunk(writer, b"after\n")
            results["upload"] = await finish_upload(reader, writer)
            await asyncio.wait_for(task, WAIT)
            return viewer, results

        viewer, results = run(scenario())
        self.assertEqual(results, {"wrong key": 403, "unknown stream": 404, "second upload": 409,
                                   "oversized create": 413, "oversized end": 413,
                                   "end with wrong key": 403, "upload": 200})
        self.assertEqual(bytes(viewer.data), b"before\nafter\n")
        self.assertEqual(viewer.end["reason"], "eof")
        self.assertEqual(server.request("GET", "/s/%s/raw" % stream["id"])[2], b"before\nafter\n")
        # Uploading to a stream that has ended is refused too.
        status, _, _ = server.request("PUT", "/s/%s" % stream["id"], b"x",
                                      {"X-Ruxo-Key": stream["key"]})
        self.assertEqual(status, 409)

    def test_bad_create_bodies_get_a_reason(self):
        server = self.start("-ttl", "1h", "-max-ttl", "2h")
        cases = [
            (b"not json", 400, "body must be a JSON object"),
            (b"[]", 400, "body must be a JSON object"),
            (b'{"title":5}', 400, "title must be a string"),
            (b'{"ttl":"soon"}', 400, 'bad ttl: time: invalid duration "soon"'),
            (b'{"ttl":"-1h"}', 400, "ttl must be positive"),
            (b'{"ttl":"3h"}', 400, "ttl 3h0m0s is longer than the maximum 2h0m0s"),
        ]
        for body, status, reason in cases:
            got_status, _, got_body = server.request("POST", "/api/streams", body)
            self.assertEqual((got_status, got_body.decode()), (status, reason + "\n"), body)


class LimitsTest(ServerTest):
    @memory_store_only("Redis's maxmemory bounds the streams, not -max-streams")
    def test_max_streams(self):
        server = self.start("-max-streams", "2")
        server.create()
        server.create()
        status, _, body = server.request("POST", "/api/streams", b"{}")
        self.assertEqual((status, body), (503, b"too many streams (at most 2)\n"))

    def test_ttl_expiry_ends_the_stream_then_it_is_gone(self):
        server = self.start("-ttl", "1s")

        async def scenario():
            stream = server.create()
            reader, writer = await open_upload(server.port, stream)
            await send_chunk(writer, b"working\n")
            viewer = await Viewer(server.port, stream["id"]).run()
            # The idle upload was cancelled by the expiry.
            rest = await asyncio.wait_for(reader.read(), WAIT)
            writer.close()
            return stream, viewer, rest

        stream, viewer, rest = run(scenario())
        self.assertEqual(bytes(viewer.data), b"working\n")
        self.assertEqual(viewer.end["reason"], "expired")
        self.assertEqual(rest, b"")
        self.assertEqual(server.request("GET", "/s/%s/events" % stream["id"])[0], 410)
        self.assertEqual(server.request("GET", "/s/%s" % stream["id"])[0], 410)

    def test_history_limit_keeps_the_newest_bytes(self):
        server = self.start("-history", "131072", "-viewer-queue", "32768")
        stream = server.create()
        # 1.5 MB with its length declared: more than the HTTP parser takes by default.
        pieces = [bytes([65 + i % 26]) * 50000 for i in range(30)]
        status, _, _ = server.request("PUT", "/s/%s" % stream["id"], b"".join(pieces),
                                      {"X-Ruxo-Key": stream["key"]})
        self.assertEqual(status, 200)
        raw = server.request("GET", "/s/%s/raw" % stream["id"])[2]
        whole = b"".join(pieces)
        self.assertLessEqual(len(raw), 131072)
        self.assertGreater(len(raw), 131072 - 65536)
        self.assertEqual(raw, whole[-len(raw):])
        viewer = run(Viewer(server.port, stream["id"]).run())
        self.assertEqual(viewer.events[0][0], "gap")
        self.assertEqual(json.loads(viewer.events[0][2]),
                         {"from": 0, "to": len(whole) - len(raw)})
        self.assertEqual(bytes(viewer.data), raw)


def start_tls_server(test):
    """A ruxo-server over TLS with a throw-away certificate, stopped at the test's end:
    its port, and a client context that trusts it."""
    import ssl
    cert, key = throwaway_certificate(test, WAIT)
    proc = subprocess.Popen([SERVER, "-listen", "127.0.0.1:0", *THREADS, "-tls-cert", cert,
                             "-tls-key", key], stderr=subprocess.PIPE)
    test.addCleanup(lambda: (proc.terminate(), proc.wait(WAIT), proc.stderr.close()))
    line = proc.stderr.readline().decode()
    port = int(re.match(r"ruxo-server: listening on https://127\.0\.0\.1:(\d+)", line).group(1))
    return port, ssl.create_default_context(cafile=cert)


class ProtocolTest(ServerTest):
    def test_curl_upload_streams_each_line_at_once(self):
        # curl -T - sends a chunked body with Expect: 100-continue; lines must show up
        # while the body is still open.
        server = self.start()
        stream = server.create()
        curl = subprocess.Popen(
            ["curl", "-sS", "--no-buffer", "-T", "-", "-H", "X-Ruxo-Key: " + stream["key"],
             "%s/s/%s" % (server.base, stream["id"])],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        def cleanup():
            if curl.poll() is None:
                curl.kill()
            curl.wait()
            for pipe in (curl.stdin, curl.stdout, curl.stderr):
                pipe.close()
        self.addCleanup(cleanup)

        async def scenario():
            viewer = Viewer(server.port, stream["id"])
            task = asyncio.create_task(viewer.run())
            await asyncio.wait_for(viewer.connected.wait(), WAIT)
            for i in range(3):
                line = b"line %d\n" % i
                curl.stdin.write(line)
                curl.stdin.flush()
                deadline = time.monotonic() + WAIT
                while not viewer.data.endswith(line) and time.monotonic() < deadline:
                    await asyncio.sleep(0.01)
                self.assertTrue(viewer.data.endswith(line), viewer.data)
            curl.stdin.close()
            await asyncio.wait_for(task, WAIT)
            return viewer

        viewer = run(scenario())
        self.assertEqual(curl.wait(WAIT), 0, curl.stderr.read())
        out = curl.stdout.read()
        self.assertEqual(json.loads(out), {"bytes": 21})
        self.assertEqual(bytes(viewer.data), b"line 0\nline 1\nline 2\n")

    def test_event_feed_and_page_headers(self):
        server = self.start()
        stream = server.create(title='<img src=x onerror="alert(1)">')
        viewer = Viewer(server.port, stream["id"])

        async def head_only():
            await viewer.connect()
            await viewer.read_head()
            viewer.writer.close()

        run(head_only())
        head = viewer.head.decode().lower()
        self.assertIn("content-type: text/event-stream", head)
        self.assertIn("cache-control: no-cache", head)
        self.assertIn("x-accel-buffering: no", head)
        status, headers, page = server.request("GET", "/s/%s" % stream["id"])
        self.assertEqual(status, 200)
        self.assertIn("script-src 'self'", headers["Content-Security-Policy"])
        self.assertNotIn(b"<img", page)
        self.assertIn(b"&lt;img src=x onerror=&quot;alert(1)&quot;&gt;", page)
        status, _, landing = server.request("GET", "/")
        self.assertIn(("export RUXO_SERVER=%s" % server.base).encode(), landing)
        self.assertEqual(stream["url"], "%s/s/%s" % (server.base, stream["id"]))

    def test_keys_never_reach_the_log(self):
        server = self.start()
        stream = server.create()
        server.request("PUT", "/s/%s?keepopen=1" % stream["id"], b"x\n",
                       {"X-Ruxo-Key": stream["key"]})
        server.request("POST", "/s/%s/end" % stream["id"], b'{"exit":0,"reason":"eof"}',
                       {"X-Ruxo-Key": stream["key"]})
        server.stop()
        log = "".join(server.log)
        self.assertNotIn(stream["key"], log)
        self.assertRegex(log, r"PUT /s/%s 200 in=2 " % stream["id"])
        self.assertRegex(log, r"POST /s/%s/end 204 " % stream["id"])

    def test_tls_with_certificate_and_key(self):
        port, context = start_tls_server(self)
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=WAIT, context=context)
        conn.request("POST", "/api/streams", "{}")
        resp = conn.getresponse()
        created = json.loads(resp.read())
        self.assertEqual(resp.status, 201)
        self.assertTrue(created["url"].startswith("https://127.0.0.1:%d/s/" % port))
        conn.request("PUT", "/s/%s" % created["id"], b"over tls\n", {"X-Ruxo-Key": created["key"]})
        self.assertEqual(conn.getresponse().read(), b'{"bytes":9}')
        conn.request("GET", "/s/%s/raw" % created["id"])
        self.assertEqual(conn.getresponse().read(), b"over tls\n")
        conn.close()

    @memory_store_only("streams outlive the instance that stops")
    def test_signal_ends_streams_and_stops_gracefully(self):
        # Without a drain: what still uploads is cut at once.
        server = self.start("-drain-timeout", "0")
        stream = server.create()

        async def scenario():
            reader, writer = await open_upload(server.port, stream)
            await send_chunk(writer, b"running\n")
            viewer = Viewer(server.port, stream["id"])
            task = asyncio.create_task(viewer.run())
            await asyncio.wait_for(viewer.connected.wait(), WAIT)
            # The stop comes once the server holds the output (the upload and the viewer
            # may be served by different threads).
            deadline = time.monotonic() + WAIT
            while viewer.data != b"running\n" and time.monotonic() < deadline:
                await asyncio.sleep(0.01)
            started = time.monotonic()
            server.proc.send_signal(signal.SIGTERM)
            await asyncio.wait_for(task, WAIT)
            writer.close()
            return viewer, started

        viewer, started = run(scenario())
        self.assertEqual(server.proc.wait(WAIT), 0)
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(viewer.end["reason"], "shutdown")
        self.assertEqual(bytes(viewer.data), b"running\n")


# ---- memory, downloads, idle feeds, gone streams ----------------------------------------

def chunked_body(data, size):
    """`data` as the chunks of a chunked body, `size` bytes each, with the last chunk."""
    return b"".join(b"%x\r\n%s\r\n" % (len(data[i:i + size]), data[i:i + size])
                    for i in range(0, len(data), size)) + b"0\r\n\r\n"


def put_chunked(port, stream, body, query=""):
    """Sends a whole chunked upload over a blocking socket; returns the answer's status."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as sock:
        sock.sendall(("PUT /s/%s%s HTTP/1.1\r\nHost: x\r\nX-Ruxo-Key: %s\r\n"
                      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                      % (stream["id"], query, stream["key"])).encode() + body)
        return int(sock.makefile("rb").readline().split()[1])


def rss_bound_kib(histories):
    """The memory target: 1.25 times the histories plus 32 MB, in KiB."""
    return (1.25 * histories + 32 * 1000 * 1000) / 1024


def wait_for_log(server, pattern, timeout=WAIT):
    """Waits until a line of the server's log matches `pattern`; returns it or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for line in list(server.log):
            if re.search(pattern, line):
                return line
        time.sleep(0.05)
    return None


class MemoryTest(ServerTest):
    def test_one_byte_chunks_cost_what_their_bytes_cost(self):
        history = 256 * 1024
        server = self.start("-history", str(history), "-viewer-queue", "131072")
        streams = [server.create() for _ in range(4)]
        data = [os.urandom(history + 50000) for _ in streams]
        bodies = [chunked_body(d, 1) for d in data]
        results = [None] * len(streams)

        def upload(i):
            results[i] = put_chunked(server.port, streams[i], bodies[i])

        threads = [threading.Thread(target=upload, args=(i,)) for i in range(len(streams))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        self.assertEqual(results, [200] * len(streams))
        rss, peak = server.rss_kib()
        print("\n  1-byte chunks, 4 histories of 256 KiB: RSS %d KiB, peak %d KiB, bound %d KiB"
              % (rss, peak, rss_bound_kib(4 * history)), file=sys.stderr)
        if not server.sanitized():
            self.assertLess(peak, rss_bound_kib(4 * history))
        # The history is exactly the last bytes; a late joiner gets the gap, then them.
        self.assertEqual(server.request("GET", "/s/%s/raw" % streams[0]["id"])[2],
                         data[0][-history:])
        viewer = run(Viewer(server.port, streams[0]["id"]).run())
        self.assertEqual(json.loads(viewer.events[0][2]), {"from": 0, "to": 50000})
        self.assertEqual(bytes(viewer.data), data[0][-history:])


class RawTest(ServerTest):
    def test_ranges_of_the_held_bytes(self):
        # 100 KiB of history: a stream of 200 KiB holds its newest 100 KiB only.
        server = self.start("-history", str(100 << 10), "-viewer-queue", str(16 << 10))
        stream = server.create()
        data = bytes(random.Random(3).randrange(256) for _ in range(200 << 10))
        self.assertEqual(server.request("PUT", "/s/%s" % stream["id"], data,
                                        {"X-Ruxo-Key": stream["key"]})[0], 200)
        head, start = len(data), len(data) - (100 << 10)
        cases = [
            # Range, status, Content-Range, body
            (None, 200, None, data[start:]),
            ("bytes=%d-%d" % (start, start + 9), 206, "bytes %d-%d/%d" % (start, start + 9, head),
             data[start:start + 10]),
            ("bytes=%d-" % (head - 5), 206, "bytes %d-%d/%d" % (head - 5, head - 1, head),
             data[-5:]),
            ("bytes=-7", 206, "bytes %d-%d/%d" % (head - 7, head - 1, head), data[-7:]),
            ("bytes=%d-%d" % (head - 3, head + 100), 206,
             "bytes %d-%d/%d" % (head - 3, head - 1, head), data[-3:]),
            # Trimmed, or not written yet: the client learns where the stream stands.
            ("bytes=0-99", 416, "bytes */%d" % head, None),
            ("bytes=%d-" % head, 416, "bytes */%d" % head, None),
            # Not a range served: the whole.
            ("bytes=0-1,5-6", 200, None, data[start:]),
            ("lines=1-2", 200, None, data[start:]),
        ]
        for range_header, status, content_range, body in cases:
            with self.subTest(range=range_header):
                headers = {"Range": range_header} if range_header else {}
                got, answer, got_body = server.request("GET", "/s/%s/raw" % stream["id"],
                                                       headers=headers)
                self.assertEqual(got, status)
                self.assertEqual(answer.get("Content-Range"), content_range)
                if body is not None:
                    self.assertEqual(got_body, body)
                    self.assertEqual(answer.get("Accept-Ranges"), "bytes")

    def test_raw_under_200_stalled_readers_keeps_viewers_on_time(self):
        history = 4 << 20
        # All 200 readers come from 127.0.0.1: lift the per-address connection cap.
        server = self.start("-history", str(history), "-conns-per-addr", "0")
        big, live = server.create(), server.create()
        data = os.urandom(history)
        self.assertEqual(server.request("PUT", "/s/%s" % big["id"], data,
                                        {"X-Ruxo-Key": big["key"]})[0], 200)

        async def scenario():
            stalled = []
            for _ in range(200):
                sock = socket.socket()
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                sock.settimeout(WAIT)
                sock.connect(("127.0.0.1", server.port))
                sock.sendall(("GET /s/%s/raw HTTP/1.1\r\nHost: x\r\n\r\n" % big["id"]).encode())
                stalled.append(sock)
            try:
                viewer = Viewer(server.port, live["id"])
                task = asyncio.create_task(viewer.run())
                await asyncio.wait_for(viewer.connected.wait(), WAIT)
                reader, writer = await open_upload(server.port, live)
                delays = []
                for i in range(20):
                    line = b"line %d\n" % i
                    sent = time.monotonic()
                    await send_chunk(writer, line)
                    while not viewer.data.endswith(line) and time.monotonic() - sent < WAIT:
                        await asyncio.sleep(0.002)
                    delays.append(time.monotonic() - sent)
                    await asyncio.sleep(0.03)
                loop = asyncio.get_running_loop()
                started = time.monotonic()
                landing = await loop.run_in_executor(None, server.request, "GET", "/")
                landing_delay = time.monotonic() - started
                whole = await loop.run_in_executor(None, server.request, "GET",
                                                   "/s/%s/raw" % big["id"])
                rss = server.rss_kib()
                self.assertEqual(await finish_upload(reader, writer), 200)
                await asyncio.wait_for(task, WAIT)
                return delays, landing, landing_delay, whole, rss
            finally:
                for sock in stalled:
                    sock.close()

        delays, landing, landing_delay, whole, (rss, peak) = run(scenario())
        print("\n  200 stalled /raw readers: worst line delivery %.1f ms, GET / %.1f ms, "
              "RSS %d KiB, peak %d KiB" % (max(delays) * 1000, landing_delay * 1000, rss, peak),
              file=sys.stderr)
        self.assertLess(max(delays), 2.0)
        self.assertEqual(landing[0], 200)
        self.assertLess(landing_delay, 5.0)
        self.assertEqual(whole[2], data)
        if not server.sanitized():
            self.assertLess(peak, rss_bound_kib(2 * history))

    def test_slow_download_completes_and_the_log_counts_bytes_sent(self):
        server = self.start()
        stream = server.create()
        data = os.urandom(1536 * 1024)
        self.assertEqual(server.request("PUT", "/s/%s" % stream["id"], data,
                                        {"X-Ruxo-Key": stream["key"]})[0], 200)

        def download(limit, pace):
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            sock.settimeout(WAIT)
            sock.connect(("127.0.0.1", server.port))
            with sock:
                sock.sendall(("GET /s/%s/raw HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                              % stream["id"]).encode())
                got = b""
                while len(got) < limit:
                    piece = sock.recv(32 * 1024)
                    if not piece:
                        break
                    got += piece
                    time.sleep(pace)
                return got

        # About 300 KB/s: slow, but moving.
        started = time.monotonic()
        whole = download(len(data) + 1000, 0.1)
        head, _, body = whole.partition(b"\r\n\r\n")
        self.assertIn(b"Content-Length: %d" % len(data), head)
        self.assertEqual(body, data)
        line = wait_for_log(server, r"GET /s/%s/raw 200 in=0 out=%d " % (stream["id"], len(data)))
        self.assertTrue(line, server.log)
        print("\n  slow /raw download of %d bytes took %.1f s"
              % (len(data), time.monotonic() - started), file=sys.stderr)

        # A reader that leaves early: the log counts what was sent, not the whole.
        download(100 * 1024, 0)
        line = wait_for_log(server, r"GET /s/%s/raw 200 in=0 out=\d+ .*write failed" % stream["id"])
        self.assertTrue(line, server.log)
        sent = int(re.search(r"out=(\d+)", line).group(1))
        self.assertLess(sent, len(data))


def viewer_times(viewer):
    """[(stream offset, Unix ms)] from the "t" of every data event a viewer took."""
    return [time for kind, ident, data in viewer.events if kind == "message"
            for time in event_times(event_start(ident, data), data)]


class TimesTest(ServerTest):
    def test_a_line_sent_later_has_a_later_time_in_events_and_raw(self):
        server = self.start()
        stream = server.create()
        first, second = b"first line\n", b"second line\n"

        async def scenario():
            viewer = Viewer(server.port, stream["id"])
            task = asyncio.create_task(viewer.run())
            await asyncio.wait_for(viewer.connected.wait(), WAIT)
            reader, writer = await open_upload(server.port, stream)
            began = time.time()
            await send_chunk(writer, first)
            await asyncio.sleep(1.5)  # the time between the lines, which the test measures
            await send_chunk(writer, second)
            self.assertEqual(await finish_upload(reader, writer), 200)
            await asyncio.wait_for(task, WAIT)
            return viewer, began, time.time()

        viewer, began, finished = run(scenario())
        self.assertEqual(bytes(viewer.data), first + second)
        earliest, latest = int(began * 1000) - 1, int(finished * 1000) + 1
        times = viewer_times(viewer)
        sent = [time_at(times, 0), time_at(times, len(first))]
        self.assertGreaterEqual(sent[1] - sent[0], 1200, times)
        for ms in sent:
            self.assertTrue(earliest <= ms <= latest, (earliest, times, latest))

        status, headers, body = server.request("GET", "/s/%s/raw?timestamps=1" % stream["id"])
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("Transfer-Encoding"), "chunked")
        self.assertIsNone(headers.get("Content-Length"))
        self.assertEqual(stamped_lines(body), [(sent[0], first), (sent[1], second)], (viewer.events, body))
        # A range is not served with the times: the whole is.
        ranged = server.request("GET", "/s/%s/raw?timestamps=1" % stream["id"],
                                headers={"Range": "bytes=0-3"})
        self.assertEqual((ranged[0], ranged[2]), (200, body))
        # Without the flag, the bytes as they were.
        self.assertEqual(server.request("GET", "/s/%s/raw" % stream["id"])[2], first + second)

    def test_a_download_that_starts_mid_line_stamps_the_rest_of_it(self):
        history = 128 << 10
        server = self.start("-history", str(history), "-viewer-queue", str(64 << 10))
        stream = server.create()
        data = b"x" * (history + 1000) + b"\nlast\n"
        self.assertEqual(server.request("PUT", "/s/%s" % stream["id"], data,
                                        {"X-Ruxo-Key": stream["key"]})[0], 200)
        status, _, body = server.request("GET", "/s/%s/raw?timestamps=1" % stream["id"])
        self.assertEqual(status, 200)
        lines = stamped_lines(body)
        self.assertEqual([line for _, line in lines],
                         [b"x" * (history - len(b"\nlast\n")) + b"\n", b"last\n"])
        # An HTTP/1.0 client gets the same, ended by the close.
        with socket.create_connection(("127.0.0.1", server.port), timeout=WAIT) as sock:
            sock.sendall(b"GET /s/%s/raw?timestamps=1 HTTP/1.0\r\n\r\n" % stream["id"].encode())
            answer = b""
            while chunk := sock.recv(1 << 16):
                answer += chunk
        head, _, got = answer.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.0 200"), head)
        self.assertEqual(got, body)


class IdleFeedTest(ServerTest):
    def test_viewer_that_stops_acknowledging_is_let_go(self):
        server = self.start()
        stream = server.create()

        async def scenario():
            viewer = Viewer(server.port, stream["id"], rcvbuf=2048, limit=2048)
            await viewer.connect()
            await viewer.read_head()  # then never reads again
            reader, writer = await open_upload(server.port, stream, "?keepopen=1")
            await send_chunk(writer, os.urandom(512 * 1024))
            stalled_at = time.monotonic()
            loop = asyncio.get_running_loop()
            line = await loop.run_in_executor(
                None, wait_for_log, server, r"GET /s/%s/events 200 .*closed by viewer"
                % stream["id"], 40)
            noticed = time.monotonic() - stalled_at
            viewer.writer.close()
            self.assertEqual(await finish_upload(reader, writer), 200)
            return line, noticed

        line, noticed = run(scenario())
        self.assertTrue(line, server.log)
        # Within a heartbeat interval (15 s) and 10 s, with room for a slow machine.
        self.assertLess(noticed, 25 + 5)
        print("\n  a viewer that stopped acknowledging was let go after %.1f s" % noticed,
              file=sys.stderr)


@memory_store_only("Redis's maxmemory bounds the streams: none is removed for room")
class GoneTest(ServerTest):
    def test_ended_streams_make_room_and_removed_ones_answer_gone(self):
        server = self.start("-history", "131072", "-viewer-queue", "65536",
                            "-max-memory", "2097152", "-max-streams", "2")
        ended = []
        for i in range(30):
            stream = server.create()
            self.assertEqual(server.request("PUT", "/s/%s" % stream["id"], b"%05d" % i * 28000,
                                            {"X-Ruxo-Key": stream["key"]})[0], 200)
            ended.append(stream)
        statuses = [server.request("GET", "/s/%s/raw" % s["id"])[0] for s in ended]
        # The streams that ended first were removed first; the newest ones are readable.
        removed = statuses.count(410)
        self.assertGreater(removed, 0)
        self.assertEqual(statuses, [410] * removed + [200] * (len(ended) - removed))
        self.assertEqual(server.request("GET", "/s/%s/raw" % ended[-1]["id"])[2],
                         (b"%05d" % 29 * 28000)[-131072:])

        gone = ended[0]["id"]
        status, headers, page = server.request("GET", "/s/%s" % gone)
        self.assertEqual(status, 410)
        self.assertIn("text/html", headers["Content-Type"])
        self.assertIn(b"removed to make room", page)
        for path in ("/s/%s/events", "/s/%s/raw"):
            status, _, body = server.request("GET", path % gone)
            self.assertEqual((status, body), (410, b"stream was removed to make room\n"))
        self.assertEqual(server.request("GET", "/s/%s" % ("0" * 24))[0], 404)

    def test_live_streams_are_never_removed_for_room(self):
        server = self.start("-history", "131072", "-viewer-queue", "65536",
                            "-max-memory", "2097152")
        live = []
        while len(live) < 100:
            status, _, body = server.request("POST", "/api/streams", b"{}")
            if status != 201:
                break
            live.append(json.loads(body))
        self.assertEqual((status, body),
                         (503, b"server memory is full: no room for another stream's history\n"))
        self.assertGreater(len(live), 1)
        for stream in live:
            self.assertEqual(server.request("GET", "/s/%s/raw" % stream["id"])[0], 200)
        # Ending one gives its spare memory back: there is room again.
        self.assertEqual(server.request("PUT", "/s/%s" % live[0]["id"], b"done\n",
                                        {"X-Ruxo-Key": live[0]["key"]})[0], 200)
        self.assertEqual(server.request("POST", "/api/streams", b"{}")[0], 201)


# ---- hostile request framing, HEAD, a full store --------------------------------------

MAX_HEAD = 16384  # the longest head, and the longest trailer of a chunked body
MAX_FIELDS = 100  # the most fields of a head, and of a trailer
MAX_EXTENSION = 1024  # the longest chunk extension


def head_of(request_line, length, count):
    """A request head of `length` bytes in all with `count` fields, Host among them: the
    first field pads it."""
    rest = b"Host: x\r\n" + b"".join(b"F-%d: v\r\n" % n for n in range(count - 2)) + b"\r\n"
    fill = length - len(request_line) - len(rest) - len(b"X-Pad: \r\n")
    return request_line + b"X-Pad: " + b"p" * fill + b"\r\n" + rest


def read_answer(sock_file, head_only=False):
    """One answer from `sock_file`: (status, headers with lower-case names, body). Without
    `head_only` the body is read by its Content-Length, or to the end without one."""
    status_line = sock_file.readline()
    if not status_line:
        return None, {}, b""
    headers = {}
    for line in iter(sock_file.readline, b"\r\n"):
        if not line:
            break
        name, _, value = line.decode().partition(":")
        headers[name.strip().lower()] = value.strip()
    if head_only:
        return int(status_line.split()[1]), headers, b""
    length = headers.get("content-length")
    body = sock_file.read(int(length)) if length is not None else sock_file.read()
    return int(status_line.split()[1]), headers, body


def server_holds(server, sock):
    """Whether the server still holds its end of the connection `sock` is the client's
    end of: a socket of its own whose peer is `sock`'s address."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % server.proc.pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (server.proc.pid, fd))
        except OSError:
            continue  # closed meanwhile
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    port = "%04X" % sock.getsockname()[1]
    with open("/proc/net/tcp") as table:
        for line in list(table)[1:]:
            fields = line.split()
            if fields[2].endswith(":" + port) and fields[9] in inodes:
                return True
    return False


def wait_released(server, sock):
    """Waits until the server has closed its end of `sock`'s connection: False if it
    still holds it after WAIT seconds."""
    deadline = time.monotonic() + WAIT
    while server_holds(server, sock):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


class HostileRequestTest(ServerTest):
    # Bodies after the request's head: (name, bytes, refused with, whether they end). The
    # unended ones stop inside the over-long part: the answer must come without the rest.
    BODIES = [
        ("trailer at the limit",
         b"2\r\n{}\r\n0\r\nX-Pad: " + b"a" * (MAX_HEAD - 11) + b"\r\n\r\n", None, True),
        ("extension at the limit",
         b"2;" + b"e" * (MAX_EXTENSION - 1) + b"\r\n{}\r\n0\r\n\r\n", None, True),
        ("trailer field of 65,534 bytes",
         b"2\r\n{}\r\n0\r\nX-Pad: " + b"a" * 65534 + b"\r\n\r\n", "trailer longer", True),
        ("trailer of as many fields as allowed",
         b"2\r\n{}\r\n0\r\n" + b"A: b\r\n" * MAX_FIELDS + b"\r\n", None, True),
        ("trailer of a field more",
         b"2\r\n{}\r\n0\r\n" + b"A: b\r\n" * (MAX_FIELDS + 1) + b"\r\n",
         "trailer with more than 100 fields", True),
        ("128 KiB of small trailer fields",
         b"2\r\n{}\r\n0\r\n" + b"A: b\r\n" * 22000 + b"\r\n", "trailer with more than", True),
        ("trailer fields still arriving past the limit",
         b"2\r\n{}\r\n0\r\n" + b"A: b\r\n" * (MAX_FIELDS + 1), "trailer with more than", False),
        ("trailer still arriving past the limit",
         b"2\r\n{}\r\n0\r\nX-Pad: " + b"a" * (2 * MAX_HEAD), "trailer longer", False),
        ("extension still arriving past the limit",
         b"2;" + b"e" * (64 * MAX_EXTENSION), "chunk extension longer", False),
        ("extension of the last chunk",
         b"2\r\n{}\r\n0;" + b"e" * (2 * MAX_EXTENSION) + b"\r\n\r\n", "chunk extension longer",
         True),
    ]

    def send_body(self, server, head, body, ends):
        """Sends `head` and the chunked `body` on a connection of its own: the answer."""
        with socket.create_connection(("127.0.0.1", server.port), timeout=WAIT) as sock:
            sock.sendall(head + b"Transfer-Encoding: chunked\r\n\r\n")
            try:
                sock.sendall(body)
            except OSError:
                pass  # refused mid-body: the answer is there to read all the same
            answer = read_answer(sock.makefile("rb"))
            if not ends:
                sock.sendall(b"more")  # still open until the client goes
            return answer

    def test_chunk_extensions_and_trailers_are_held_to_limits_on_every_body_route(self):
        server = self.start()
        routes = [
            ("create", lambda: b"POST /api/streams HTTP/1.1\r\nHost: x\r\n", 201),
            ("upload", lambda: self.head("PUT /s/%s", server.create()), 200),
            ("end", lambda: self.head("POST /s/%s/end", server.create()), 204),
        ]
        for route, head, ok in routes:
            for name, body, refusal, ends in self.BODIES:
                with self.subTest(route=route, body=name):
                    status, _, text = self.send_body(server, head(), body, ends)
                    if refusal is None:
                        self.assertEqual(status, ok, text)
                    else:
                        self.assertEqual(status, 400, text)
                        self.assertIn(refusal.encode(), text)
        # The server went on throughout, and no connection ended by an exception.
        self.assertEqual(server.request("GET", "/")[0], 200)
        self.assertIsNone(server.proc.poll())
        self.assertFalse([line for line in server.log if "failed" in line], server.log)

    def test_tls_connections_are_held_to_the_same_limits(self):
        port, context = start_tls_server(self)
        for name, body, refusal, ends in self.BODIES:
            if not ends:
                continue
            with self.subTest(body=name):
                with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as tcp:
                    with context.wrap_socket(tcp, server_hostname="127.0.0.1") as sock:
                        sock.sendall(b"POST /api/streams HTTP/1.1\r\nHost: x\r\n"
                                     b"Transfer-Encoding: chunked\r\n\r\n" + body)
                        status, _, text = read_answer(sock.makefile("rb"))
                self.assertEqual(status, 201 if refusal is None else 400, text)
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as tcp:
            with context.wrap_socket(tcp, server_hostname="127.0.0.1") as sock:
                sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertEqual(read_answer(sock.makefile("rb"))[0], 200)

    # Request heads: (name, bytes, refused with, whether the head ends). The unended
    # ones stop past the limit: the answer must come without the rest.
    HEADS = [
        ("at both limits", head_of(b"GET / HTTP/1.1\r\n", MAX_HEAD, MAX_FIELDS), None, True),
        ("a field more", head_of(b"GET / HTTP/1.1\r\n", 2000, MAX_FIELDS + 1),
         b"request head with more than 100 fields", True),
        ("3,200 fields of a:b", b"GET / HTTP/1.1\r\nHost: x\r\n" + b"a:b\r\n" * 3200 + b"\r\n",
         b"request head with more than 100 fields", True),
        ("a field more just begun",
         b"GET / HTTP/1.1\r\nHost: x\r\n" + b"A: b\r\n" * (MAX_FIELDS - 1) + b"X",
         b"request head with more than 100 fields", False),
        ("a byte too long", head_of(b"GET / HTTP/1.1\r\n", MAX_HEAD + 1, 3),
         b"request head longer than 16384 bytes", True),
        ("too long, still arriving", b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * MAX_HEAD,
         b"request head longer than 16384 bytes", False),
    ]

    def test_heads_are_held_to_their_length_and_fields(self):
        server = self.start()
        refused = {}  # name: the client's end of the connection, held open
        for name, head, refusal, ends in self.HEADS:
            with self.subTest(head=name):
                sock = socket.create_connection(("127.0.0.1", server.port), timeout=WAIT)
                self.addCleanup(sock.close)
                sock.sendall(head)
                answers = sock.makefile("rb")
                status, headers, text = read_answer(answers)
                if refusal is None:
                    # Served, and the connection serves the next request too.
                    self.assertEqual(status, 200, text)
                    sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                    self.assertEqual(read_answer(answers)[0], 200)
                    continue
                self.assertEqual((status, text), (431, refusal + b"\n"))
                self.assertEqual(headers.get("connection"), "close")
                # Nothing more is read as a request: what follows gets no answer.
                try:
                    sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                except OSError:
                    pass
                self.assertEqual(answers.read(), b"")
                refused[name] = sock
        # The server closes each, though the client holds it open.
        for name, sock in refused.items():
            with self.subTest(head=name):
                self.assertTrue(wait_released(server, sock))
        self.assertEqual(server.request("GET", "/")[0], 200)
        self.assertFalse([line for line in server.log if "failed" in line], server.log)

    def test_a_create_at_both_limits_of_its_head_works(self):
        server = self.start()
        head = head_of(b"POST /api/streams HTTP/1.1\r\n", MAX_HEAD - len(b"Content-Length: 2\r\n"),
                       MAX_FIELDS - 1)
        head = head[:-2] + b"Content-Length: 2\r\n\r\n"
        self.assertEqual((len(head), head.count(b"\n") - 2), (MAX_HEAD, MAX_FIELDS))
        with socket.create_connection(("127.0.0.1", server.port), timeout=WAIT) as sock:
            sock.sendall(head + b"{}")
            status, _, text = read_answer(sock.makefile("rb"))
        self.assertEqual(status, 201, text)

    def test_early_refusals_close_their_connection(self):
        # Answered before their bodies, which never come, from a client that holds the
        # connection open: each connection is closed all the same, after a short drain.
        server = self.start("-create-rate", "1")
        server.create()
        refusals = [
            ("a create past the rate", b"POST /api/streams HTTP/1.1\r\nHost: x\r\n"
             b"Content-Length: 2\r\n\r\n", 429),
            ("an unknown path", b"POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n",
             404),
            ("an upload to no stream", b"PUT /s/nope HTTP/1.1\r\nHost: x\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n", 404),
            ("a wrong method", b"DELETE /api/streams HTTP/1.1\r\nHost: x\r\n"
             b"Content-Length: 2\r\n\r\n", 405),
            ("a head of too many fields", b"POST /api/streams HTTP/1.1\r\nHost: x\r\n"
             b"Content-Length: 2\r\n" + b"a:b\r\n" * 3200 + b"\r\n", 431),
        ]
        held = []
        for name, head, refused in refusals:
            with self.subTest(request=name):
                sock = socket.create_connection(("127.0.0.1", server.port), timeout=WAIT)
                self.addCleanup(sock.close)
                sock.sendall(head)
                answers = sock.makefile("rb")
                status, headers, _ = read_answer(answers)
                self.assertEqual((status, headers.get("connection")), (refused, "close"))
                self.assertEqual(answers.read(), b"")
                held.append((name, sock))
        for name, sock in held:
            with self.subTest(request=name):
                self.assertTrue(wait_released(server, sock))

    @staticmethod
    def head(request, stream):
        return ("%s HTTP/1.1\r\nHost: x\r\nX-Ruxo-Key: %s\r\n"
                % (request % stream["id"], stream["key"])).encode()

    def test_head_answers_as_get_without_the_body(self):
        server = self.start()
        stream = server.create(title="head")
        self.assertEqual(put_chunked(server.port, stream, chunked_body(b"hello\n", 3),
                                     "?keepopen=1"), 200)
        paths = ["/", "/nope", "/static/viewer.js", "/api/streams", "/s/%s" % stream["id"],
                 "/s/%s/raw" % stream["id"], "/s/%s/end" % stream["id"], "/s/unknown",
                 "/s/unknown/raw"]
        for path in paths:
            with self.subTest(path=path):
                # HEAD, then GET on the same connection: the GET's answer follows the
                # HEAD's head at once, and both heads agree.
                with socket.create_connection(("127.0.0.1", server.port), timeout=WAIT) as sock:
                    sock.sendall(("HEAD %s HTTP/1.1\r\nHost: x\r\n\r\n"
                                  "GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                  % (path, path)).encode())
                    answers = sock.makefile("rb")
                    head_status, head_headers, _ = read_answer(answers, head_only=True)
                    get_status, get_headers, get_body = read_answer(answers)
                self.assertEqual(head_status, get_status)
                self.assertEqual(head_headers.get("content-length"),
                                 get_headers.get("content-length"))
                self.assertEqual(int(get_headers["content-length"]), len(get_body))
                self.assertEqual(head_headers.get("allow"), get_headers.get("allow"))
        # An event feed's head, and then the connection closes with nothing more.
        with socket.create_connection(("127.0.0.1", server.port), timeout=WAIT) as sock:
            sock.sendall(("HEAD /s/%s/events HTTP/1.1\r\nHost: x\r\n\r\n"
                          % stream["id"]).encode())
            answers = sock.makefile("rb")
            status, headers, rest = read_answer(answers)
        self.assertEqual((status, headers["content-type"], rest), (200, "text/event-stream", b""))

    @unittest.skipIf(STORE != "redis", "a store that can be full: Redis with maxmemory")
    def test_a_full_store_is_told_in_our_words_and_logged_in_its_own(self):
        server = self.start()
        stream = server.create()
        self.addCleanup(REDIS.cli, "CONFIG", "SET", "maxmemory", "0")
        REDIS.cli("CONFIG", "SET", "maxmemory-policy", "noeviction")
        REDIS.cli("CONFIG", "SET", "maxmemory", "1")  # below what it holds: every write fails
        calls = [("create", "POST", "/api/streams", b"{}", {}),
                 ("upload", "PUT", "/s/%s" % stream["id"], b"x" * 100000,
                  {"X-Ruxo-Key": stream["key"]}),
                 ("end", "POST", "/s/%s/end" % stream["id"], b"{}",
                  {"X-Ruxo-Key": stream["key"]})]
        for name, method, path, body, headers in calls:
            with self.subTest(call=name):
                status, _, text = server.request(method, path, body, headers)
                self.assertEqual((status, text), (503, b"the store is full\n"))
        self.assertTrue(wait_for_log(server, r" 503 .*store: redis: OOM command not allowed"))


# ---- threads ---------------------------------------------------------------------------

async def open_request(port, method, path, body=b""):
    """Sends one request on a connection of its own and reads the answer's head; returns
    (status, head, reader, writer), the connection left open."""
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), WAIT)
    writer.write(("%s %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                  % (method, path, len(body))).encode() + body)
    await writer.drain()
    try:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), WAIT)
    except asyncio.IncompleteReadError:
        writer.close()
        raise
    return int(head.split()[1]), head, reader, writer


async def read_body(reader, head):
    """The body of an answer whose head is `head`, by its Content-Length."""
    length = re.search(rb"(?im)^content-length: *(\d+)", head)
    return await asyncio.wait_for(reader.readexactly(int(length.group(1))), WAIT)


class OpenedViewer(Viewer):
    """A viewer on a connection already open, whose answer's head was read."""

    def __init__(self, reader, writer, head):
        super().__init__(None, None)
        self.reader, self.writer, self.head = reader, writer, head

    async def connect(self):
        pass

    async def read_head(self):
        self.connected.set()


class ThreadsTest(ServerTest):
    """A server of four threads: the acceptor hands each connection to the next thread
    in turn, so that consecutive connections of a test are on different threads, and a
    burst of them on every thread."""

    THREADS = ("-threads", "4")

    @unittest.skipIf(STORE != "redis", "the subscriptions of the shared store")
    def test_viewers_on_every_thread_share_one_subscription(self):
        server = self.start(*self.THREADS, "-conns-per-addr", "0", "-feeds-per-addr", "0")
        stream = server.create()
        channel = "ruxo:{%s}:live" % stream["id"]

        async def scenario():
            viewers = [Viewer(server.port, stream["id"]) for _ in range(8)]
            tasks = [asyncio.create_task(v.run()) for v in viewers]
            await asyncio.wait_for(asyncio.gather(*(v.connected.wait() for v in viewers)), WAIT)
            reader, writer = await open_upload(server.port, stream)
            await send_chunk(writer, b"seen by all\n")
            loop = asyncio.get_running_loop()
            # Every viewer has the line: each thread's copy of the stream follows it.
            await loop.run_in_executor(None, wait_until, lambda: all(
                v.data == b"seen by all\n" for v in viewers), WAIT)
            subscribers = await loop.run_in_executor(None, REDIS.cli, "PUBSUB", "NUMSUB",
                                                     channel)
            self.assertEqual(await finish_upload(reader, writer), 200)
            await asyncio.wait_for(asyncio.gather(*tasks), WAIT)
            return subscribers

        # Eight viewers on four threads, one subscription of this instance.
        self.assertEqual(run(scenario()).split(), [channel, "1"])

    def test_1000_viewers_on_every_thread_each_get_every_byte_in_order(self):
        server = self.start(*self.THREADS, "-conns-per-addr", "0", "-feeds-per-addr", "0")
        stream = server.create(title="threads")
        rng = random.Random(11)
        pieces = [bytes(rng.choice(b"abcdefghij \x1b[m") for _ in range(rng.randint(0, 120)))
                  + b"\n" for _ in range(100)]
        whole = b"".join(pieces)
        expected = hashlib.sha256(whole).hexdigest()

        async def scenario():
            viewers = [Viewer(server.port, stream["id"], limit=1 << 16) for _ in range(1000)]
            tasks = []
            # A hundred connections at a time: the listen queue never overflows.
            for first in range(0, len(viewers), 100):
                batch = viewers[first:first + 100]
                tasks += [asyncio.create_task(v.run()) for v in batch]
                await asyncio.wait_for(asyncio.gather(*(v.connected.wait() for v in batch)), WAIT)
            reader, writer = await open_upload(server.port, stream)
            for piece in pieces:
                await send_chunk(writer, piece)
                await asyncio.sleep(0.002)
            self.assertEqual(await finish_upload(reader, writer), 200)
            await asyncio.wait_for(asyncio.gather(*tasks), 60)
            return viewers

        viewers = run(scenario())
        for viewer in viewers:
            self.assertEqual(hashlib.sha256(viewer.data).hexdigest(), expected)
            self.assertEqual(viewer.end["reason"], "eof")
            ids = [offset for _, offset in viewer.arrivals]
            self.assertEqual(ids, sorted(set(ids)))
            self.assertEqual(ids[-1], len(whole))

    def test_resume_on_another_thread_misses_nothing_and_repeats_nothing(self):
        server = self.start(*self.THREADS)
        stream = server.create()
        pieces = [("piece %d " % i).encode() * (1 + i % 7) + b"\n" for i in range(60)]

        async def scenario():
            reader, writer = await open_upload(server.port, stream)
            # The upload's connection stays: each viewer's is the next one accepted, on the
            # thread after the last one's. Each leaves after its first event and the next
            # comes back with its Last-Event-ID, twice round the threads.
            viewers, last_id = [], None
            for leg in range(8):
                for piece in pieces[leg * 6:(leg + 1) * 6]:
                    await send_chunk(writer, piece)
                viewer = Viewer(server.port, stream["id"], last_event_id=last_id)
                await viewer.run(max_events=1)
                self.assertTrue(viewer.data)
                viewers.append(viewer)
                last_id = viewer.events[-1][1]
            for piece in pieces[48:]:
                await send_chunk(writer, piece)
            self.assertEqual(await finish_upload(reader, writer), 200)
            viewers.append(await Viewer(server.port, stream["id"], last_event_id=last_id).run())
            return viewers

        viewers = run(scenario())
        self.assertEqual(b"".join(bytes(v.data) for v in viewers), b"".join(pieces))
        self.assertEqual(viewers[-1].end["reason"], "eof")

    async def exactly_at_limit(self, server, request, limit, count, refusal):
        """Sends `count` requests at once, each on a connection of its own (so on every
        thread): exactly `limit` are let in while they hold their places, the rest
        refused with 429 and `refusal`. Returns the writers of those let in, still open."""
        async def one():
            status, head, reader, writer = await open_request(server.port, *request)
            feed = status == 200 and b"text/event-stream" in head
            return status, b"" if feed else await read_body(reader, head), writer

        answers = await asyncio.gather(*(one() for _ in range(count)))
        admitted = [writer for status, _, writer in answers if status in (200, 201)]
        for status, _, writer in answers:
            if status not in (200, 201):
                writer.close()
        self.assertEqual(len(admitted), limit)
        self.assertEqual([(status, body) for status, body, _ in answers
                          if status not in (200, 201)], [(429, refusal)] * (count - limit))
        return admitted

    def test_each_per_address_cap_answers_exactly_at_its_limit_on_every_thread(self):
        cases = [
            # flags, request, limit, the refusal
            (("-conns-per-addr", "3"), ("GET", "/"), 3,
             b"too many connections from 127.0.0.1 (at most 3)\n"),
            (("-feeds-per-addr", "2"), ("GET", "/s/%(id)s/events"), 2,
             b"too many event feeds from 127.0.0.1 (at most 2)\n"),
            (("-create-rate", "3"), ("POST", "/api/streams", b"{}"), 3,
             b"too many streams created from 127.0.0.1 (at most 3 a minute)\n"),
        ]
        if STORE == "memory":  # Redis's maxmemory bounds the streams
            cases.append((("-streams-per-addr", "2"), ("POST", "/api/streams", b"{}"), 2,
                          b"too many live streams from 127.0.0.1 (at most 2)\n"))
        for flags, request, limit, refusal in cases:
            with self.subTest(flag=flags[0]):
                server = self.start(*self.THREADS, *flags)
                stream = server.create() if "%(id)s" in request[1] else {"id": ""}
                request = (request[0], request[1] % {"id": stream["id"]}, *request[2:])

                async def scenario():
                    admitted = await self.exactly_at_limit(server, request, limit,
                                                           4 * limit + 2, refusal)
                    for writer in admitted:
                        writer.close()

                run(scenario())
                server.stop()

    def test_a_place_given_back_on_one_thread_is_taken_on_another(self):
        server = self.start(*self.THREADS, "-conns-per-addr", "3")
        refusal = (429, b"too many connections from 127.0.0.1 (at most 3)\n")

        async def let_in():
            """Asks until a new connection is let in (the server sees a close a moment
            later); returns its writer."""
            deadline = time.monotonic() + WAIT
            while True:
                status, head, reader, writer = await open_request(server.port, "GET", "/")
                body = await read_body(reader, head)
                if status == 200:
                    return writer
                writer.close()
                self.assertEqual((status, body), refusal)
                self.assertLess(time.monotonic(), deadline)
                await asyncio.sleep(0.02)

        async def scenario():
            held = await self.exactly_at_limit(server, ("GET", "/"), 3, 8, refusal[1])
            # Round after round, one closes and another comes, each on the thread the
            # acceptor has come to: still three at most.
            for _ in range(6):
                held.pop(0).close()
                held.append(await let_in())
                status, head, reader, writer = await open_request(server.port, "GET", "/")
                self.assertEqual((status, await read_body(reader, head)), refusal)
                writer.close()
            for writer in held:
                writer.close()

        run(scenario())

    def test_viewers_are_let_in_until_the_memory_budget_is_full(self):
        # Room for the stream and a few viewers. Where the count ends depends on which
        # thread each viewer comes to (the first on a thread makes its mirror): the test
        # looks for the refusal, and for every byte at each viewer let in.
        server = self.start(*self.THREADS, "-history", "131072", "-viewer-queue", "65536",
                            "-max-memory", str(2 << 20), "-conns-per-addr", "0",
                            "-feeds-per-addr", "0")
        stream = server.create()
        pieces = [("line %d\n" % i).encode() * 20 for i in range(50)]

        async def scenario():
            # Open before the budget is full: an upload to a shared store reserves memory.
            reader, writer = await open_upload(server.port, stream)
            viewers, tasks, refusal = [], [], None
            for _ in range(200):
                status, head, feed, feed_writer = await open_request(
                    server.port, "GET", "/s/%s/events" % stream["id"])
                if status != 200:
                    refusal = status, await read_body(feed, head)
                    feed_writer.close()
                    break
                viewer = OpenedViewer(feed, feed_writer, head)
                viewers.append(viewer)
                tasks.append(asyncio.create_task(viewer.run()))
            # A viewer that leaves gives its room back, to the next on whichever thread
            # (each already has its mirror by now).
            self.assertGreater(len(viewers), 4)
            tasks.pop(0).cancel()
            viewers.pop(0).writer.close()
            deadline = time.monotonic() + WAIT
            while True:
                status, head, feed, feed_writer = await open_request(
                    server.port, "GET", "/s/%s/events" % stream["id"])
                if status == 200:
                    break
                self.assertEqual((status, await read_body(feed, head)), refusal)
                feed_writer.close()
                self.assertLess(time.monotonic(), deadline)
                await asyncio.sleep(0.02)
            viewers.append(OpenedViewer(feed, feed_writer, head))
            tasks.append(asyncio.create_task(viewers[-1].run()))
            for piece in pieces:
                await send_chunk(writer, piece)
            self.assertEqual(await finish_upload(reader, writer), 200)
            await asyncio.wait_for(asyncio.gather(*tasks), WAIT)
            return viewers, refusal

        viewers, refusal = run(scenario())
        self.assertEqual(refusal, (503, b"server memory is full; try again later\n"))
        for viewer in viewers:
            self.assertEqual(bytes(viewer.data), b"".join(pieces))
            self.assertEqual(viewer.end["reason"], "eof")

    @memory_store_only("streams outlive the instance that stops")
    def test_signal_ends_the_viewers_on_every_thread_and_stops(self):
        server = self.start(*self.THREADS, "-drain-timeout", "0")
        stream = server.create()

        async def scenario():
            reader, writer = await open_upload(server.port, stream)
            await send_chunk(writer, b"running\n")
            viewers = [Viewer(server.port, stream["id"]) for _ in range(8)]  # two a thread
            tasks = [asyncio.create_task(v.run()) for v in viewers]
            await asyncio.wait_for(asyncio.gather(*(v.connected.wait() for v in viewers)), WAIT)
            deadline = time.monotonic() + WAIT
            while any(v.data != b"running\n" for v in viewers) and time.monotonic() < deadline:
                await asyncio.sleep(0.01)
            started = time.monotonic()
            server.proc.send_signal(signal.SIGTERM)
            await asyncio.wait_for(asyncio.gather(*tasks), WAIT)
            writer.close()
            return viewers, started

        viewers, started = run(scenario())
        self.assertEqual(server.proc.wait(WAIT), 0)
        # Within the grace (5 s) and a margin for a loaded machine.
        self.assertLess(time.monotonic() - started, 10)
        for viewer in viewers:
            self.assertEqual(bytes(viewer.data), b"running\n")
            self.assertEqual(viewer.end["reason"], "shutdown")


def setUpModule():
    global REDIS
    if STORE == "redis":
        REDIS = RedisServer(tempfile.mkdtemp(prefix="ruxo-redis-"), append_only=False)


def tearDownModule():
    if REDIS:
        REDIS.stop()
        shutil.rmtree(REDIS.folder, ignore_errors=True)


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
