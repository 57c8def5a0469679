#!/usr/bin/env python3
"""End-to-end tests of taking a stream down: DELETE /s/{id} with the stream's key.

Usage: server_takedown_test.py PATH_TO_RUXO_SERVER PATH_TO_RUXO [unittest args]

Every server listens on a port the kernel picks; every wait has a time-out; every child
process is stopped and reaped by the test that started it. With RUXO_TEST_STORE=redis
the servers keep their streams in a redis-server of the test's own (on a free port of
127.0.0.1, in a temporary folder); the tests across instances need it and start two
servers on it.

The ruxo client never shows a stream's key: its create call goes through a relay of the
test's own, which passes every byte on both ways and notes the key from the answer, as
the owner who kept it would have it.
"""

import asyncio
import base64
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from redis_server import RedisServer, die_with_parent, reap

SERVER = None
CLIENT = None
WAIT = 20  # seconds: the bound of every wait
# How soon a cut upload's client must have exited: generous, as any bound in a test.
PROMPT = 10
STORE = os.environ.get("RUXO_TEST_STORE", "memory")
THREADS = ("-threads", os.environ.get("RUXO_TEST_THREADS", "4"))


class Server:
    """A ruxo-server on 127.0.0.1:0, its log collected."""

    def __init__(self, *flags):
        self.proc = subprocess.Popen(
            [SERVER, "-listen", "127.0.0.1:0", *THREADS, *flags],
            preexec_fn=die_with_parent, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        line = self.proc.stderr.readline().decode(errors="replace")
        self.log = [line]
        match = re.match(r"ruxo-server: listening on http://127\.0\.0\.1:(\d+)$", line.strip())
        if not match:
            reap(self.proc, signal.SIGKILL)
            self.proc.stderr.close()
            raise AssertionError("unexpected first line: %r" % line)
        self.port = int(match.group(1))
        self.reader = threading.Thread(target=self._read_log, daemon=True)
        self.reader.start()

    def _read_log(self):
        for line in self.proc.stderr:
            self.log.append(line.decode(errors="replace"))

    def admin_port(self):
        """The admin listener's port, from the line the server writes once it listens."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            for line in list(self.log):
                match = re.search(r"admin listener on http://127\.0\.0\.1:(\d+)$", line.strip())
                if match:
                    return int(match.group(1))
            time.sleep(0.02)
        raise AssertionError("the server never said where its admin listener is")

    def stop(self):
        status = reap(self.proc)
        self.reader.join(WAIT)
        self.proc.stderr.close()
        return status


# ---- HTTP over asyncio -------------------------------------------------------------------

async def ask(port, method, path, body=b"", headers=None):
    """One request on a connection of its own: (status, headers, body)."""
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), WAIT)
    try:
        fields = "".join("%s: %s\r\n" % item for item in (headers or {}).items())
        writer.write(("%s %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                      "Content-Length: %d\r\n%s\r\n" % (method, path, len(body), fields)).encode()
                     + body)
        await writer.drain()
        answer = await asyncio.wait_for(reader.read(), WAIT)
    finally:
        writer.close()
    head, _, rest = answer.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    found = dict(line.split(": ", 1) for line in lines[1:])
    return int(lines[0].split()[1]), found, rest


async def create(port, **fields):
    status, _, body = await ask(port, "POST", "/api/streams", json.dumps(fields).encode())
    assert status == 201, (status, body)
    return json.loads(body)


async def remove(port, stream, key=None):
    headers = {} if key == "" else {"X-Ruxo-Key": key or stream["key"]}
    status, _, body = await ask(port, "DELETE", "/s/%s" % stream["id"], headers=headers)
    return status, body


async def open_upload(port, stream):
    """Sends the head of a chunked PUT that stays open; returns the connection."""
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), WAIT)
    writer.write(("PUT /s/%s?keepopen=1 HTTP/1.1\r\nHost: x\r\nX-Ruxo-Key: %s\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n" % (stream["id"], stream["key"])).encode())
    await writer.drain()
    return reader, writer


async def send_chunk(writer, data):
    writer.write(b"%x\r\n%s\r\n" % (len(data), data))
    await writer.drain()


class Viewer:
    """A reader of GET /s/{id}/events: the stream's bytes, then its end event."""

    def __init__(self, port, stream_id):
        self.port, self.stream_id = port, stream_id
        self.data = bytearray()
        self.end = None
        self.status = None

    async def run(self):
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", self.port), WAIT)
        writer.write(("GET /s/%s/events HTTP/1.1\r\nHost: x\r\n\r\n" % self.stream_id).encode())
        await writer.drain()
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), WAIT)
        self.status = int(head.split()[1])
        kind, lines = "message", []
        while self.status == 200:
            line = await asyncio.wait_for(reader.readline(), WAIT)
            if not line:
                break
            line = line.rstrip(b"\n").decode()
            if line:
                field, _, value = line.partition(": ")
                if field == "event":
                    kind = value
                elif field == "data":
                    lines.append(value)
                continue
            if lines and kind == "message":
                self.data += base64.b64decode(json.loads("\n".join(lines))["b"])
            elif lines and kind == "end":
                self.end = json.loads("\n".join(lines))
                break
            kind, lines = "message", []
        writer.close()
        return self


async def wait_for(check, timeout=WAIT, pause=0.05):
    """Awaits `check()` until it is true; returns it, or None at the time-out."""
    deadline = time.monotonic() + timeout
    while True:
        result = await check()
        if result or time.monotonic() > deadline:
            return result
        await asyncio.sleep(pause)


async def all_saw(viewers, data):
    """True once every viewer has `data` among its bytes."""
    return all(data in viewer.data for viewer in viewers)


async def holds(port, stream, data):
    """True once the stream's /raw on `port` holds `data`."""
    status, _, body = await ask(port, "GET", "/s/%s/raw" % stream["id"])
    return status == 200 and data in body


# ---- the client behind a relay ------------------------------------------------------------

class KeyRelay:
    """Passes connections on to `port`, byte for byte both ways, and keeps the stream
    that a create call's answer gives (its ID and key)."""

    def __init__(self, port):
        self.port = port
        self.stream = None
        self.found = asyncio.Event()

    async def start(self):
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        return self.server.sockets[0].getsockname()[1]

    async def _serve(self, client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", self.port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(self._pass(client_reader, server_writer, False),
                             self._pass(server_reader, client_writer, True))

    async def _pass(self, reader, writer, answers):
        seen = b""
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                if answers and not self.found.is_set():
                    seen = (seen + data)[-4096:]
                    match = re.search(rb'\{"id":"(\w+)","key":"(\w+)"', seen)
                    if match:
                        self.stream = {"id": match.group(1).decode(), "key": match.group(2).decode()}
                        self.found.set()
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        # A close on one side is passed on at once: the client sees what the server did.
        writer.close()

    def close(self):
        self.server.close()


async def start_client(relay_port):
    """`ruxo` in pipe mode against the relay, its standard input ours."""
    env = dict(os.environ, RUXO_SERVER="http://127.0.0.1:%d" % relay_port)
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY"):
        env.pop(name, None)
    return await asyncio.create_subprocess_exec(
        CLIENT, "-title", "takedown", "-q", stdin=asyncio.subprocess.PIPE,
        stdout=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.PIPE, env=env,
        preexec_fn=die_with_parent)


async def stop_client(client):
    if client.returncode is None:
        client.kill()
    await asyncio.wait_for(client.wait(), WAIT)


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 120))


# ---- tests --------------------------------------------------------------------------------

class TakedownTest(unittest.TestCase):
    def start(self, *flags):
        if STORE == "redis":
            flags = (*flags, "-store", REDIS.url())
        server = Server(*flags)
        self.addCleanup(server.stop)
        return server

    def assert_gone_everywhere(self, ports, stream):
        """Every route of the stream answers 410 on every server: the page says so."""

        async def answers():
            found = []
            for port in ports:
                sid = stream["id"]
                key = {"X-Ruxo-Key": stream["key"]}
                for method, path, headers in (("GET", "/s/%s" % sid, {}),
                                              ("GET", "/s/%s/events" % sid, {}),
                                              ("GET", "/s/%s/raw" % sid, {}),
                                              ("PUT", "/s/%s" % sid, key),
                                              ("POST", "/s/%s/end" % sid, key),
                                              ("DELETE", "/s/%s" % sid, key)):
                    status, fields, body = await ask(port, method, path, headers=headers)
                    found.append((port, method, path, status))
                    if method == "GET" and path == "/s/%s" % sid:
                        self.assertIn("text/html", fields.get("Content-Type", ""))
                        self.assertIn(b"stream was removed", body)
            return found

        found = run(answers())
        self.assertEqual([f for f in found if f[3] != 410], [])

    def test_owner_removes_with_the_key_and_viewers_are_told(self):
        server = self.start()

        async def scenario():
            stream = await create(server.port, title="oops")
            reader, writer = await open_upload(server.port, stream)
            await send_chunk(writer, b"the token is hunter2\n")
            self.assertTrue(await wait_for(lambda: holds(server.port, stream, b"hunter2")))
            viewers = [Viewer(server.port, stream["id"]) for _ in range(8)]
            tasks = [asyncio.ensure_future(v.run()) for v in viewers]
            self.assertTrue(await wait_for(lambda: all_saw(viewers, b"hunter2")))

            # Without the key, or with another, nothing is taken down.
            refusals = [await remove(server.port, stream, ""),
                        await remove(server.port, stream, "0" * 32),
                        await remove(server.port, dict(stream, id="0" * 24))]
            self.assertTrue(await holds(server.port, stream, b"hunter2"))
            removed = await remove(server.port, stream)
            await asyncio.wait_for(asyncio.gather(*tasks), WAIT)
            # The upload is cut: its connection closes with no answer.
            closed = await asyncio.wait_for(reader.read(), WAIT)
            writer.close()
            return stream, refusals, removed, viewers, closed

        stream, refusals, removed, viewers, closed = run(scenario())
        self.assertEqual([status for status, _ in refusals], [403, 403, 404])
        self.assertEqual(removed, (204, b""))
        for viewer in viewers:
            self.assertEqual(viewer.end["reason"], "removed")
            self.assertEqual(viewer.end["exit"], None)
        self.assertEqual(closed, b"")
        self.assert_gone_everywhere([server.port], stream)
        self.assertFalse(any("hunter2" in line or stream["key"] in line for line in server.log))

    def test_an_ended_stream_is_removed_too(self):
        server = self.start()

        async def scenario():
            stream = await create(server.port)
            reader, writer = await open_upload(server.port, stream)
            await send_chunk(writer, b"done\n")
            self.assertTrue(await wait_for(lambda: holds(server.port, stream, b"done")))
            writer.close()
            status, _, _ = await ask(server.port, "POST", "/s/%s/end" % stream["id"],
                                     b'{"exit":0,"reason":"eof"}', {"X-Ruxo-Key": stream["key"]})
            self.assertEqual(status, 204)
            return stream, await remove(server.port, stream)

        stream, removed = run(scenario())
        self.assertEqual(removed, (204, b""))
        self.assert_gone_everywhere([server.port], stream)

    def test_a_running_ruxo_upload_is_cut_and_the_client_fails(self):
        server = self.start()

        async def scenario():
            relay = KeyRelay(server.port)
            client = await start_client(await relay.start())
            try:
                client.stdin.write(b"first line\n")
                await client.stdin.drain()
                await asyncio.wait_for(relay.found.wait(), WAIT)
                stream = relay.stream
                self.assertTrue(await wait_for(lambda: holds(server.port, stream, b"first line")))
                viewer = Viewer(server.port, stream["id"])
                task = asyncio.ensure_future(viewer.run())
                self.assertTrue(await wait_for(lambda: all_saw([viewer], b"first line")))
                self.assertEqual(await remove(server.port, stream), (204, b""))
                # The producer writes nothing more: the client must notice by itself.
                status = await asyncio.wait_for(client.wait(), PROMPT)
                errors = await asyncio.wait_for(client.stderr.read(), WAIT)
                await asyncio.wait_for(task, WAIT)
                return stream, status, errors, viewer
            finally:
                await stop_client(client)
                relay.close()

        stream, status, errors, viewer = run(scenario())
        self.assertEqual(status, 3, errors)
        self.assertIn(b"ruxo: upload interrupted", errors)
        self.assertEqual(viewer.end["reason"], "removed")
        self.assert_gone_everywhere([server.port], stream)

    @unittest.skipIf(STORE != "redis", "instances share their streams only through Redis")
    def test_removed_on_one_instance_is_gone_on_every_instance(self):
        uploads_here, removes_here = self.start(), self.start()
        ports = [uploads_here.port, removes_here.port]

        async def scenario():
            relay = KeyRelay(uploads_here.port)
            client = await start_client(await relay.start())
            try:
                client.stdin.write(b"across instances\n")
                await client.stdin.drain()
                await asyncio.wait_for(relay.found.wait(), WAIT)
                stream = relay.stream
                for port in ports:
                    self.assertTrue(await wait_for(
                        lambda: holds(port, stream, b"across instances")))
                viewers = [Viewer(port, stream["id"]) for port in ports for _ in range(3)]
                tasks = [asyncio.ensure_future(v.run()) for v in viewers]
                self.assertTrue(await wait_for(lambda: all_saw(viewers, b"across")))
                self.assertEqual(await remove(removes_here.port, stream), (204, b""))
                status = await asyncio.wait_for(client.wait(), PROMPT)
                errors = await asyncio.wait_for(client.stderr.read(), WAIT)
                await asyncio.wait_for(asyncio.gather(*tasks), WAIT)
                return stream, status, errors, viewers
            finally:
                await stop_client(client)
                relay.close()

        stream, status, errors, viewers = run(scenario())
        self.assertEqual(status, 3, errors)
        for viewer in viewers:
            self.assertEqual(viewer.end["reason"], "removed")
        self.assert_gone_everywhere(ports, stream)
        keys = REDIS.cli("--scan", "--pattern", "ruxo:{%s}:*" % stream["id"]).split()
        self.assertEqual(keys, ["ruxo:{%s}:gone" % stream["id"]])


    # ---- the operator's DELETE /s/{id} on the admin listener, with the -admin-token ----

    def token_file(self):
        folder = tempfile.TemporaryDirectory(prefix="ruxo-admin-token-")
        self.addCleanup(folder.cleanup)
        path = os.path.join(folder.name, "admin-token")
        token = "operator-" + os.urandom(16).hex()
        with open(path, "w") as out:
            out.write(token + "\n")
        return path, token

    def test_the_operator_takes_a_stream_down_with_the_admin_token(self):
        path, token = self.token_file()
        server = self.start("-admin-listen", "127.0.0.1:0", "-admin-token", path)
        admin = server.admin_port()

        async def scenario():
            stream = await create(server.port, title="reported")
            reader, writer = await open_upload(server.port, stream)
            await send_chunk(writer, b"something abusive\n")
            self.assertTrue(await wait_for(lambda: holds(server.port, stream, b"abusive")))
            viewer = Viewer(server.port, stream["id"])
            task = asyncio.ensure_future(viewer.run())
            self.assertTrue(await wait_for(lambda: all_saw([viewer], b"abusive")))

            target = "/s/%s" % stream["id"]
            refusals = {}
            for name, headers in (("no token", {}),
                                  ("the stream's key", {"X-Ruxo-Key": stream["key"]}),
                                  ("another token", {"Authorization": "Bearer " + "x" * 41}),
                                  ("the token, not as Bearer", {"Authorization": token})):
                refusals[name] = (await ask(admin, "DELETE", target, headers=headers))[0]
            bearer = {"Authorization": "Bearer " + token}
            refusals["an unknown stream"] = (await ask(admin, "DELETE", "/s/" + "0" * 24,
                                                       headers=bearer))[0]
            # The admin listener serves no stream.
            refusals["a read of the stream"] = (await ask(admin, "GET", target, headers=bearer))[0]
            self.assertTrue(await holds(server.port, stream, b"abusive"))

            removed = (await ask(admin, "DELETE", target, headers=bearer))[:3:2]
            again = (await ask(admin, "DELETE", target, headers=bearer))[0]
            await asyncio.wait_for(task, WAIT)
            closed = await asyncio.wait_for(reader.read(), WAIT)
            writer.close()
            return stream, refusals, removed, again, viewer, closed

        stream, refusals, removed, again, viewer, closed = run(scenario())
        self.assertEqual(refusals, {"no token": 401, "the stream's key": 401, "another token": 403,
                                    "the token, not as Bearer": 401, "an unknown stream": 404,
                                    "a read of the stream": 405})
        self.assertEqual(removed, (204, b""))
        self.assertEqual(again, 410)
        self.assertEqual(viewer.end["reason"], "removed")
        self.assertEqual(closed, b"")
        self.assert_gone_everywhere([server.port], stream)
        self.assertFalse(any(token in line for line in server.log))

    def test_without_an_admin_token_the_operator_has_no_call(self):
        server = self.start("-admin-listen", "127.0.0.1:0")
        admin = server.admin_port()

        async def scenario():
            stream = await create(server.port)
            refused = await ask(admin, "DELETE", "/s/%s" % stream["id"],
                                headers={"Authorization": "Bearer " + "x" * 41})
            return refused[0], (await ask(server.port, "GET", "/s/%s/raw" % stream["id"]))[0]

        self.assertEqual(run(scenario()), (403, 200))


class AdminTokenFlagTest(unittest.TestCase):
    """-admin-token: a file read once at start, refused with a clear reason when it cannot
    serve, and never shown."""

    def test_token_files_that_cannot_serve_stop_the_start(self):
        with tempfile.TemporaryDirectory(prefix="ruxo-admin-token-") as folder:
            def write(name, text):
                path = os.path.join(folder, name)
                with open(path, "wb") as out:
                    out.write(text)
                return path

            cases = [
                (write("empty", b""), "is empty"),
                (write("blank", b"\n"), "is empty"),
                (write("short", b"short\n"), "holds a token of 5 bytes: it must have 16 at least"),
                (write("two", b"first-token-0123456789\nsecond-token-0123456789\n"),
                 "must hold the token alone, on one line"),
                (os.path.join(folder, "missing"), None),
            ]
            for path, reason in cases:
                with self.subTest(path=os.path.basename(path)):
                    done = subprocess.run([SERVER, "-listen", "127.0.0.1:0", "-admin-token", path],
                                          capture_output=True, timeout=WAIT)
                    self.assertEqual(done.returncode, 1)
                    error = done.stderr.decode()
                    if reason:
                        self.assertEqual(error, "ruxo-server: -admin-token: admin token file %s %s\n"
                                         % (path, reason))
                    else:
                        self.assertEqual(error, "ruxo-server: -admin-token: cannot read admin "
                                         "token file %s: No such file or directory\n" % path)
                    self.assertNotIn("0123456789", error)

    def test_a_good_token_file_starts_the_server_and_is_never_shown(self):
        with tempfile.TemporaryDirectory(prefix="ruxo-admin-token-") as folder:
            path = os.path.join(folder, "admin-token")
            token = "operator-" + os.urandom(16).hex()
            with open(path, "w") as out:
                out.write(token + "\n")
            server = Server("-admin-token", path)
            self.addCleanup(server.stop)

            async def scenario():
                stream = await create(server.port)
                # The operator's call is not on the public listener: the admin token is no
                # key there.
                refused = await ask(server.port, "DELETE", "/s/%s" % stream["id"],
                                    headers={"Authorization": "Bearer " + token})
                return refused[0], await ask(server.port, "GET", "/s/%s/raw" % stream["id"])

            refused, still = run(scenario())
            self.assertEqual((refused, still[0]), (403, 200))
            self.assertEqual(server.stop(), 0)
            self.assertFalse(any(token in line for line in server.log))


REDIS = None

if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    CLIENT = os.path.abspath(sys.argv.pop(1))
    if STORE == "redis" and not (shutil.which("redis-server") and shutil.which("redis-cli")):
        print("skipped: redis-server not installed")
        sys.exit(77)
    work = tempfile.TemporaryDirectory(prefix="ruxo-takedown-")
    if STORE == "redis":
        REDIS = RedisServer(os.path.join(work.name, "redis"), append_only=False)
    try:
        program = unittest.main(verbosity=2, exit=False)
    finally:
        if REDIS:
            REDIS.kill()
        work.cleanup()
    sys.exit(0 if program.result.wasSuccessful() else 1)
