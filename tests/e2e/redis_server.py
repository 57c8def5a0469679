"""A private redis-server for the end-to-end tests of ruxo-server, and the helpers it
needs to start and stop children: on a free port of 127.0.0.1, its files in a folder of
the test's own; every wait has a time-out and every child is reaped."""

import ctypes
import os
import re
import signal
import socket
import subprocess
import time

WAIT = 20  # seconds: the bound of every wait


def die_with_parent():
    """Run in a child before exec: the kernel kills it if this test process dies first
    (a time-out of the test runner), so that no server outlives the test. The kernel
    goes by the thread that started the child: start them on the main thread only."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_until(check, timeout=WAIT, pause=0.05):
    """Calls `check` until it returns something true; returns that, or None at the time-out."""
    deadline = time.monotonic() + timeout
    while True:
        result = check()
        if result or time.monotonic() > deadline:
            return result
        time.sleep(pause)


def reap(proc, sig=signal.SIGTERM):
    """Stops `proc` with `sig` (SIGKILL after WAIT seconds); returns its status."""
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


class RedisServer:
    """redis-server on a free 127.0.0.1 port, its files in `folder`: with the append-only
    file (fsync every second, as a deployment runs it) unless `append_only` is false.
    Redis cannot be given port 0: it gets a port the kernel picked, and another one when
    some other process took that one in between."""

    def __init__(self, folder, append_only=True, password=None, extra=()):
        self.folder, self.append_only, self.password = folder, append_only, password
        self.extra = list(extra)  # more "--name value" arguments
        os.makedirs(folder, exist_ok=True)
        self.proc = None
        for _ in range(5):
            self.port = free_port()
            if self._launch():
                return
        raise AssertionError("redis-server did not start")

    def _launch(self):
        persistence = (["--appendonly", "yes", "--appendfsync", "everysec"]
                       if self.append_only else ["--appendonly", "no"])
        self.proc = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--dir",
             self.folder, "--save", "", *persistence, "--daemonize", "no", "--logfile", "",
             *(["--requirepass", self.password] if self.password else []), *self.extra],
            preexec_fn=die_with_parent, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        if wait_until(lambda: self.proc.poll() is not None or self.ping(), WAIT) and self.ping():
            return True
        reap(self.proc, signal.SIGKILL)
        self.proc = None
        return False

    def url(self):
        return "redis://127.0.0.1:%d" % self.port

    def cli(self, *args):
        env = dict(os.environ, REDISCLI_AUTH=self.password) if self.password else None
        try:
            out = subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", str(self.port), *args],
                                 capture_output=True, timeout=WAIT, env=env)
        except subprocess.TimeoutExpired:
            return ""
        return out.stdout.decode(errors="replace").strip()

    def ping(self):
        return self.cli("PING") == "PONG"

    def used_memory(self):
        info = self.cli("INFO", "memory")
        return int(re.search(r"^used_memory:(\d+)", info, re.M).group(1))

    def stop(self):
        """A clean shutdown (SIGTERM): the append-only file is written out."""
        if self.proc is not None:
            self.assert_status(reap(self.proc), 0)
            self.proc = None

    def kill(self):
        if self.proc is not None:
            reap(self.proc, signal.SIGKILL)
            self.proc = None

    def restart(self):
        """Starts again on the same port and folder, as after a reboot."""
        self.stop()
        for _ in range(int(WAIT / 0.5)):
            if self._launch():
                return
            time.sleep(0.5)  # the port is still taken
        raise AssertionError("redis-server did not start again on port %d" % self.port)

    @staticmethod
    def assert_status(status, want):
        if status != want:
            raise AssertionError("redis-server exited with %s" % status)


class Sentinel:
    """redis-server --sentinel on a free 127.0.0.1 port, watching the master `name` at
    `master_port` (quorum 2), with a failover that starts a second after the master stops
    answering. Its configuration file, which Sentinel rewrites, is in `folder`."""

    def __init__(self, folder, name, master_port):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.proc = None
        for _ in range(5):
            self.port = free_port()
            with open(os.path.join(folder, "sentinel.conf"), "w") as conf:
                conf.write("port %d\nbind 127.0.0.1\ndir %s\n"
                           "sentinel monitor %s 127.0.0.1 %d 2\n"
                           "sentinel down-after-milliseconds %s 1000\n"
                           "sentinel failover-timeout %s 4000\n"
                           "sentinel parallel-syncs %s 1\n"
                           % (self.port, folder, name, master_port, name, name, name))
            self.proc = subprocess.Popen(
                ["redis-server", os.path.join(folder, "sentinel.conf"), "--sentinel",
                 "--daemonize", "no", "--logfile", os.path.join(folder, "sentinel.log")],
                preexec_fn=die_with_parent, stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if wait_until(lambda: self.proc.poll() is not None or self.cli("PING") == "PONG",
                          WAIT) and self.cli("PING") == "PONG":
                return
            reap(self.proc, signal.SIGKILL)
        raise AssertionError("redis-sentinel did not start")

    def cli(self, *args):
        try:
            out = subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", str(self.port), *args],
                                 capture_output=True, timeout=WAIT)
        except subprocess.TimeoutExpired:
            return ""
        return out.stdout.decode(errors="replace").strip()

    def master(self, name):
        """The master's port as this sentinel names it, or None."""
        words = self.cli("SENTINEL", "get-master-addr-by-name", name).split()
        return int(words[1]) if len(words) == 2 else None

    def kill(self):
        if self.proc is not None:
            reap(self.proc, signal.SIGKILL)
            self.proc = None
