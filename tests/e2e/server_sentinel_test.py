#!/usr/bin/env python3
"""End-to-end tests of ruxo-server instances on Redis run highly available by Sentinel.

Usage: server_sentinel_test.py PATH_TO_RUXO_SERVER PATH_TO_RUXO [unittest args]

Each test starts its own master and replica (redis-server, append-only, free 127.0.0.1
ports), three sentinels watching them, two ruxo-server instances whose store is
redis+sentinel:// (ports the kernel picks), and nginx in front of both. Every wait is on a state (ROLE, INFO
replication, what the sentinels name as master) with a time-out; every child is reaped.
Exits with 77 (skipped) when redis-server or nginx is not installed.
"""

import asyncio
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import server_redis_test as cluster
from redis_server import RedisServer, Sentinel, free_port, wait_until
from server_redis_test import (Feed, Instance, Nginx, nginx_binary, open_upload, put, request,
                               run, send_chunk)

WAIT = 20  # seconds: the bound of every wait
NAME = "ruxo"
SKIPPED = 77
# The command every streaming case runs: a line every 50 ms for about 12 s, then its own
# exit status.
LINES = 240
SCRIPT = ("i=0; while [ $i -lt %d ]; do i=$((i+1)); echo \"line $i\"; sleep 0.05; done; "
          "exit 7" % LINES)
EXPECTED = b"".join(b"line %d\n" % i for i in range(1, LINES + 1))


def role(node):
    return node.cli("ROLE").split("\n")[0] if node.proc is not None else None


class StaleSentinel:
    """A sentinel that names `port` as the master whatever it is asked, as one cut off
    since before a failover would: it answers PING, SENTINEL and SUBSCRIBE."""

    def __init__(self, port):
        self.named = port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        reader = conn.makefile("rb")
        try:
            while True:
                head = reader.readline()
                if not head.startswith(b"*"):
                    return
                words = []
                for _ in range(int(head[1:])):
                    length = int(reader.readline()[1:])
                    words.append(reader.read(length + 2)[:-2])
                command = words[0].upper()
                if command == b"PING":
                    conn.sendall(b"+PONG\r\n")
                elif command == b"SENTINEL":
                    port = b"%d" % self.named
                    conn.sendall(b"*2\r\n$9\r\n127.0.0.1\r\n$%d\r\n%s\r\n" % (len(port), port))
                elif command == b"SUBSCRIBE":
                    channel = words[1]
                    conn.sendall(b"*3\r\n$9\r\nsubscribe\r\n$%d\r\n%s\r\n:1\r\n"
                                 % (len(channel), channel))
                else:
                    conn.sendall(b"-ERR unknown command\r\n")
        except (OSError, ValueError):
            pass
        finally:
            conn.close()

    def close(self):
        self.listener.close()


class SentinelTest(unittest.TestCase):
    """A master, its replica, three sentinels, instances A and B on them, and nginx in
    front of A and B."""

    instance_flags = ()

    def setUp(self):
        work = tempfile.TemporaryDirectory(prefix="ruxo-sentinel-")
        self.addCleanup(work.cleanup)
        self.work = work.name
        master = RedisServer(os.path.join(self.work, "redis0"))
        self.addCleanup(master.kill)
        replica = RedisServer(os.path.join(self.work, "redis1"),
                              extra=["--replicaof", "127.0.0.1", str(master.port)])
        self.addCleanup(replica.kill)
        self.nodes = [master, replica]
        self.assertTrue(wait_until(lambda: "master_link_status:up" in
                                   replica.cli("INFO", "replication"), WAIT, 0.1),
                        "the replica did not sync")
        self.sentinels = []
        for i in range(3):
            sentinel = Sentinel(os.path.join(self.work, "sentinel%d" % i), NAME, master.port)
            self.addCleanup(sentinel.kill)
            self.sentinels.append(sentinel)
        # Ready for a failover: each sentinel knows the others and the replica.
        for sentinel in self.sentinels:
            self.assertTrue(wait_until(
                lambda: sentinel.cli("SENTINEL", "ckquorum", NAME).startswith("OK 3 ") and
                str(replica.port) in sentinel.cli("SENTINEL", "replicas", NAME), WAIT, 0.1),
                sentinel.cli("SENTINEL", "ckquorum", NAME))
        self.url = self.sentinel_url(self.sentinels)
        self.a = self.start_instance(self.url)
        self.b = self.start_instance(self.url)
        self.nginx = Nginx(self.work, [self.a.port, self.b.port])
        self.addCleanup(self.nginx.stop)

    @staticmethod
    def sentinel_url(sentinels_or_ports):
        ports = [s if isinstance(s, int) else s.port for s in sentinels_or_ports]
        return "redis+sentinel://%s/%s" % (",".join("127.0.0.1:%d" % p for p in ports), NAME)

    def start_instance(self, url, *flags):
        instance = Instance(url, *self.instance_flags, *flags)
        self.addCleanup(instance.stop)
        return instance

    def master(self):
        return next(node for node in self.nodes if role(node) == "master")

    def wait_for_new_master(self, old):
        """Waits until every sentinel names another node than `old`, and that node says
        it is the master."""
        def moved():
            ports = {s.master(NAME) for s in self.sentinels}
            if len(ports) != 1 or old.port in ports:
                return None
            node = next((n for n in self.nodes if n.port in ports), None)
            return node if node is not None and role(node) == "master" else None
        node = wait_until(moved, 3 * WAIT, 0.1)
        self.assertIsNotNone(node, "no failover: %s" % [s.master(NAME) for s in self.sentinels])
        return node

    def wait_for_store(self, instance):
        self.assertTrue(wait_until(
            lambda: request(instance.port, "POST", "/api/streams", b"{}")[0] == 201, WAIT, 0.1),
            "%s does not create streams: %s" % (instance.base, instance.log[-5:]))

    def stream_through(self, failure, server=None):
        """`ruxo run` streams into A (or through `server`), a viewer on B follows, and
        `failure` strikes Redis mid-stream: the run ends with the command's status, and B
        serves every byte once, in order, as its viewer saw them."""
        client = subprocess.Popen(
            [cluster.CLIENT, "run", "-no-echo", "--", "sh", "-c", SCRIPT],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            env=dict(os.environ, RUXO_SERVER=server or self.a.base))
        self.addCleanup(lambda: client.poll() is None and (client.kill(), client.wait()))
        err = []
        reader = threading.Thread(target=lambda: err.extend(client.stderr), daemon=True)
        reader.start()
        found = wait_until(lambda: re.search(rb"/s/([A-Za-z0-9_-]+)", b"".join(err)), WAIT, 0.02)
        self.assertIsNotNone(found, b"".join(err))
        stream_id = found.group(1).decode()

        async def scenario():
            loop = asyncio.get_running_loop()
            feed = Feed([self.b.port], stream_id)
            watching = asyncio.create_task(feed.run(timeout=120))
            deadline = time.monotonic() + WAIT
            while feed.data.count(b"\n") < 40 and time.monotonic() < deadline:
                await asyncio.sleep(0.02)
            self.assertGreaterEqual(feed.data.count(b"\n"), 40, feed.connections)
            await loop.run_in_executor(None, failure)
            await watching
            return feed

        feed = run(scenario())
        status = client.wait(WAIT)
        reader.join(WAIT)
        client.stderr.close()
        output = b"".join(err).decode(errors="replace")
        self.assertEqual(status, 7, output + "".join(self.a.log[-10:] + self.b.log[-10:]))
        self.assertEqual(bytes(feed.data), EXPECTED, feed.connections)
        self.assertEqual((feed.end["exit"], feed.end["reason"]), (7, "eof"))
        self.assertEqual(feed.gaps, [])
        status, _, raw = request(self.b.port, "GET", "/s/%s/raw" % stream_id)
        self.assertEqual((status, raw), (200, EXPECTED))
        return feed


class FailoverTest(SentinelTest):
    def test_master_killed_mid_stream(self):
        old = self.master()
        feed = self.stream_through(old.kill)
        self.wait_for_new_master(old)
        # The viewer came back with Last-Event-ID while the master was away, or kept on.
        self.assertTrue(all(port == self.b.port for port, _ in feed.connections))

    def test_master_shut_down_mid_stream(self):
        old = self.master()
        self.stream_through(old.stop)
        self.wait_for_new_master(old)

    def test_failover_by_hand_mid_stream(self):
        old = self.master()

        def failover():
            self.assertEqual(self.sentinels[1].cli("SENTINEL", "FAILOVER", NAME), "OK")
            self.wait_for_new_master(old)

        # The client through nginx: its calls land on either instance.
        self.stream_through(failover, "http://127.0.0.1:%d" % self.nginx.port)
        # The old master serves on as a replica of the new one.
        self.assertTrue(wait_until(lambda: role(old) == "slave", WAIT, 0.1))


class OutageTest(SentinelTest):
    instance_flags = ("-store-outage", "2s")

    def test_outage_longer_than_the_outage_time_fails_the_upload(self):
        stream = self.a.create()
        master, replica = self.nodes

        async def scenario():
            reader, writer = await open_upload(self.a.port, stream, "?keepopen=1")
            await send_chunk(writer, b"before\n")
            self.assertTrue(wait_until(lambda: request(self.b.port, "GET", "/s/%s/raw" %
                                                       stream["id"])[2] == b"before\n", WAIT))
            # No master and none to promote.
            replica.stop()
            master.kill()
            stopped = time.monotonic()
            answer = asyncio.create_task(reader.read(4096))
            try:
                while not answer.done() and time.monotonic() - stopped < WAIT:
                    await send_chunk(writer, b"during\n")
                    await asyncio.sleep(0.05)
            except (ConnectionError, asyncio.TimeoutError):
                pass
            try:
                outcome = await asyncio.wait_for(answer, 5)
            except ConnectionError:
                outcome = b"reset"
            except asyncio.TimeoutError:
                outcome = None
            writer.close()
            return outcome, time.monotonic() - stopped

        outcome, took = run(scenario())
        self.assertIsNotNone(outcome, "the upload neither failed nor was answered")
        self.assertTrue(outcome in (b"", b"reset") or re.match(rb"HTTP/1\.1 5\d\d ", outcome),
                        outcome)
        self.assertGreater(took, 1.5)
        self.assertLess(took, 15)
        self.assertEqual(request(self.a.port, "GET", "/readyz")[0], 503)
        for method, path, body in (("POST", "/api/streams", b"{}"),
                                   ("GET", "/s/%s/events" % stream["id"], None),
                                   ("POST", "/s/%s/end" % stream["id"], b"{}")):
            status, headers, _ = request(self.b.port, method, path, body,
                                         {"X-Ruxo-Key": stream["key"]})
            self.assertEqual((status, headers.get("Retry-After")), (503, "2"), path)

        # A master again: both instances work, without a restart.
        master.restart()
        for instance in (self.a, self.b):
            self.wait_for_store(instance)
        self.assertTrue(wait_until(lambda: request(self.a.port, "GET", "/readyz")[0] == 200,
                                   WAIT, 0.1))
        fresh = self.b.create()
        self.assertEqual(put(self.a.port, fresh, b"again\n")[0], 200)
        self.assertEqual(request(self.b.port, "GET", "/s/%s/raw" % fresh["id"])[2], b"again\n")


class DiscoveryTest(SentinelTest):
    def test_first_sentinel_down_or_wrong_or_stale(self):
        master, replica = self.nodes
        stale = StaleSentinel(replica.port)
        self.addCleanup(stale.close)
        real = [s.port for s in self.sentinels]
        cases = [
            ("nothing listening", [free_port()] + real),
            ("a plain Redis, no sentinel", [replica.port] + real),
            ("a sentinel naming the replica", [stale.port] + real),
        ]
        for name, ports in cases:
            with self.subTest(name):
                instance = self.start_instance(self.sentinel_url(ports))
                self.wait_for_store(instance)
                stream = instance.create()
                self.assertEqual(put(instance.port, stream, b"found\n")[0], 200)
                self.assertEqual(request(self.a.port, "GET", "/s/%s/raw" % stream["id"])[2],
                                 b"found\n")
                # Its streams are on the master: the replica has them once replicated.
                self.assertTrue(wait_until(lambda: replica.cli(
                    "EXISTS", "ruxo:{%s}:meta" % stream["id"]) == "1", WAIT, 0.1))

    def test_refuses_a_malformed_url(self):
        cases = ["redis+sentinel://127.0.0.1:1", "redis+sentinel://127.0.0.1:x/ruxo",
                 "redis+sentinel://u:topsecret@127.0.0.1:1,/ruxo"]
        for url in cases:
            with self.subTest(url):
                out = subprocess.run([cluster.SERVER, "-listen", "127.0.0.1:0", "-store", url],
                                     capture_output=True, timeout=WAIT)
                self.assertEqual(out.returncode, 2)
                self.assertIn(b"-store", out.stderr)
                self.assertNotIn(b"topsecret", out.stderr)


if __name__ == "__main__":
    cluster.SERVER = os.path.abspath(sys.argv.pop(1))
    cluster.CLIENT = os.path.abspath(sys.argv.pop(1))
    missing = [name for name, found in (("redis-server", shutil.which("redis-server")),
                                        ("redis-cli", shutil.which("redis-cli")),
                                        ("nginx", nginx_binary())) if not found]
    if missing:
        print("skipped: %s not installed" % ", ".join(missing))
        sys.exit(SKIPPED)
    unittest.main(verbosity=2)
