#!/usr/bin/env python3
"""Fan-out benchmark of ruxo-server: one chunked upload, N viewers on the event feed.

Usage: server_fanout.py RUXO_SERVER_BINARY [viewers=200] [lines=200] [gap_ms=20]

Each line carries the monotonic time it was sent; viewers (spread over a few processes
so that the readers keep up) note when it arrived. Prints the delivery time percentiles
and the server's resident memory. Loopback only; stops by itself.
"""

import base64
import json
import multiprocessing
import os
import re
import selectors
import socket
import subprocess
import sys
import time
import http.client


def viewer_process(port, stream_id, count, ready, results):
    sel = selectors.DefaultSelector()
    buffers = {}
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        sock.sendall(b"GET /s/%s/events HTTP/1.1\r\nHost: x\r\n\r\n" % stream_id.encode())
        sock.setblocking(False)
        sel.register(sock, selectors.EVENT_READ)
        buffers[sock] = b""
    ready.set()
    latencies, open_count = [], count
    deadline = time.monotonic() + 120
    while open_count and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            sock = key.fileobj
            data = sock.recv(1 << 20)
            now = time.monotonic_ns()
            if not data:
                sel.unregister(sock)
                sock.close()
                open_count -= 1
                continue
            buffers[sock] += data
            *lines, buffers[sock] = buffers[sock].split(b"\n")
            for line in lines:
                if line.startswith(b"data: {\"b\""):
                    text = base64.b64decode(json.loads(line[6:])["b"])
                    for probe in text.split(b"\n"):
                        if probe.startswith(b"t="):
                            latencies.append((now - int(probe[2:])) / 1e6)
    results.put(latencies)


def main():
    server_bin = sys.argv[1]
    viewers = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    lines = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    gap = (int(sys.argv[4]) if len(sys.argv) > 4 else 20) / 1000
    # Every viewer comes from 127.0.0.1: no per-address caps.
    server = subprocess.Popen([server_bin, "-listen", "127.0.0.1:0", "-conns-per-addr", "0",
                               "-feeds-per-addr", "0"], stderr=subprocess.PIPE,
                              stdout=subprocess.DEVNULL)
    try:
        port = int(re.search(rb":(\d+)$", server.stderr.readline().strip()).group(1))
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request("POST", "/api/streams", "{}")
        stream = json.loads(conn.getresponse().read())
        procs, results = [], multiprocessing.Queue()
        per = [viewers // 4 + (1 if i < viewers % 4 else 0) for i in range(4)]
        readies = []
        for count in per:
            ready = multiprocessing.Event()
            p = multiprocessing.Process(target=viewer_process,
                                        args=(port, stream["id"], count, ready, results))
            p.start()
            procs.append(p)
            readies.append(ready)
        for ready in readies:
            ready.wait(30)
        time.sleep(0.5)
        up = socket.create_connection(("127.0.0.1", port), timeout=30)
        up.sendall(b"PUT /s/%s HTTP/1.1\r\nHost: x\r\nX-Ruxo-Key: %s\r\n"
                   b"Transfer-Encoding: chunked\r\n\r\n" % (stream["id"].encode(),
                                                             stream["key"].encode()))
        rss_peak = 0
        for _ in range(lines):
            line = b"t=%d\n" % time.monotonic_ns()
            up.sendall(b"%x\r\n%s\r\n" % (len(line), line))
            time.sleep(gap)
            with open("/proc/%d/status" % server.pid) as status:
                for row in status:
                    if row.startswith("VmRSS:"):
                        rss_peak = max(rss_peak, int(row.split()[1]))
        with open("/proc/%d/stat" % server.pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
            cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        up.sendall(b"0\r\n\r\n")
        up.recv(4096)
        up.close()
        latencies = []
        for _ in procs:
            latencies += results.get(timeout=120)
        for p in procs:
            p.join(30)
        latencies.sort()
        pick = lambda q: latencies[min(len(latencies) - 1, int(len(latencies) * q))]
        print("viewers %d, lines %d (%d deliveries): p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, "
              "max %.2f ms; server RSS %d KiB, CPU %.2f s"
              % (viewers, lines, len(latencies), pick(0.5), pick(0.9), pick(0.99),
                 latencies[-1], rss_peak, cpu))
    finally:
        server.terminate()
        server.wait(30)


if __name__ == "__main__":
    main()
