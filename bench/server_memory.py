#!/usr/bin/env python3
"""Memory benchmark of ruxo-server: its resident memory against the histories it holds.

Usage: server_memory.py RUXO_SERVER_BINARY [--quick] [--only one-byte,64k,stalled,resumed]

Each load runs against a fresh server and reports its peak RSS (VmHWM) beside the
target, 1.25 x (sum of the streams' histories) + 32 MB, and their ratio (under 1 meets
it):

  one-byte   8 streams of 1 MiB history, each sent 1.25 MiB in 1-byte chunks
  64k        100 streams of 2 MiB history, each sent 2.5 MiB in 64 KiB chunks
  stalled    1,000 viewers of one live stream (16 MiB history) that stop reading,
             while 768 KiB arrive (less than their queue: they stay, stalled)
  resumed    1,000 stalled viewers that each resume from another offset of 8 MiB,
             so that no two take the same bytes

Loopback only, ports picked by the kernel; every process and socket is closed at the
end, and every wait has a time limit.
"""

import http.client
import json
import os
import re
import resource
import socket
import subprocess
import sys
import threading
import time

MIB = 1 << 20
WAIT = 60


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Server:
    def __init__(self, binary, *flags):
        # Every client is 127.0.0.1: no per-address caps on its creates, live streams,
        # connections and feeds.
        self.proc = subprocess.Popen([binary, "-listen", "127.0.0.1:0", "-create-rate", "0",
                                      "-streams-per-addr", "0", "-conns-per-addr", "0",
                                      "-feeds-per-addr", "0", *flags],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, preexec_fn=raise_descriptor_limit)
        line = self.proc.stderr.readline().decode()
        match = re.search(r"127\.0\.0\.1:(\d+)", line)
        if not match:
            self.stop()
            raise SystemExit("server did not start: %r" % line)
        self.port = int(match.group(1))
        # Drains the request log so that the server never blocks on it.
        self.drain = threading.Thread(target=lambda: [None for _ in self.proc.stderr], daemon=True)
        self.drain.start()

    def memory_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as status:
            fields = dict(line.split(":", 1) for line in status)
        return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()

    def create(self):
        status, body = self.request("POST", "/api/streams", b"{}")
        if status != 201:
            raise SystemExit("create failed: %d %r" % (status, body))
        return json.loads(body)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if hasattr(self, "drain"):
            self.drain.join(WAIT)
        self.proc.stderr.close()


def chunked(data, size):
    return b"".join(b"%x\r\n%s\r\n" % (len(data[i:i + size]), data[i:i + size])
                    for i in range(0, len(data), size))


def upload(port, stream, body, keep_open=False):
    """A whole chunked upload; returns the answer's status."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as sock:
        sock.sendall(("PUT /s/%s%s HTTP/1.1\r\nHost: x\r\nX-Ruxo-Key: %s\r\n"
                      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                      % (stream["id"], "?keepopen=1" if keep_open else "", stream["key"])
                      ).encode() + body + b"0\r\n\r\n")
        return int(sock.makefile("rb").readline().split()[1])


def upload_all(port, streams, bodies, parallel=8):
    results = [None] * len(streams)

    def worker(indexes):
        for i in indexes:
            results[i] = upload(port, streams[i], bodies[i])

    threads = [threading.Thread(target=worker, args=(range(k, len(streams), parallel),))
               for k in range(parallel)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(600)
    if results != [200] * len(streams):
        raise SystemExit("uploads failed: %r" % results)


def stalled_viewers(port, stream_id, count, offsets=None):
    """Opens `count` event feeds that read their answer's head and then nothing."""
    socks = []
    for i in range(count):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(WAIT)
        sock.connect(("127.0.0.1", port))
        extra = "Last-Event-ID: %d\r\n" % offsets[i] if offsets else ""
        sock.sendall(("GET /s/%s/events HTTP/1.1\r\nHost: x\r\n%s\r\n"
                      % (stream_id, extra)).encode())
        socks.append(sock)
    return socks


def one_byte(binary, quick):
    streams, history = (2, MIB) if quick else (8, MIB)
    server = Server(binary, "-history", str(history), "-viewer-queue", str(history // 2))
    try:
        targets = [server.create() for _ in range(streams)]
        size = history + history // 4
        upload_all(server.port, targets, [chunked(os.urandom(size), 1) for _ in targets])
        return streams * history, server.memory_kib()
    finally:
        server.stop()


def sixty_four_k(binary, quick):
    streams, history = (10, 2 * MIB) if quick else (100, 2 * MIB)
    server = Server(binary, "-history", str(history), "-viewer-queue", str(MIB))
    try:
        targets = [server.create() for _ in range(streams)]
        body = chunked(os.urandom(history + history // 4), 64 * 1024)
        upload_all(server.port, targets, [body] * streams)
        return streams * history, server.memory_kib()
    finally:
        server.stop()


def stalled(binary, quick, resumed):
    viewers = 100 if quick else 1000
    history = 16 * MIB
    server = Server(binary, "-history", str(history))
    socks = []
    try:
        stream = server.create()
        offsets = None
        if resumed:
            # 8 MiB already there; each viewer asks for another part of it.
            upload(server.port, stream, chunked(os.urandom(8 * MIB), 64 * 1024), keep_open=True)
            offsets = [i * (8 * MIB // viewers) for i in range(viewers)]
        socks = stalled_viewers(server.port, stream["id"], viewers, offsets)
        time.sleep(1)
        upload(server.port, stream, chunked(os.urandom(768 * 1024), 4096), keep_open=True)
        time.sleep(2)
        return history, server.memory_kib()
    finally:
        for sock in socks:
            sock.close()
        server.stop()


def main():
    args = sys.argv[1:]
    if not args:
        raise SystemExit(__doc__)
    binary, quick = args[0], "--quick" in args
    only = args[args.index("--only") + 1].split(",") if "--only" in args else None
    raise_descriptor_limit()
    loads = [
        ("one-byte", "1-byte chunks", lambda: one_byte(binary, quick)),
        ("64k", "64 KiB chunks", lambda: sixty_four_k(binary, quick)),
        ("stalled", "1,000 stalled viewers" if not quick else "100 stalled viewers",
         lambda: stalled(binary, quick, False)),
        ("resumed", "stalled viewers, each at its own offset", lambda: stalled(binary, quick, True)),
    ]
    print("| load | histories | peak RSS | final RSS | target 1.25×H+32MB | peak / target |")
    print("|---|---|---|---|---|---|")
    for name, label, run in loads:
        if only and name not in only:
            continue
        histories, (rss, peak) = run()
        target = (1.25 * histories + 32e6) / 1024
        print("| %s | %.0f MiB | %.1f MiB | %.1f MiB | %.1f MiB | %.2f |"
              % (label, histories / MIB, peak / 1024, rss / 1024, target / 1024, peak / target),
              flush=True)
    print("\nload average: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
