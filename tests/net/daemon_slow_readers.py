#!/usr/bin/env python3
"""A running PlumeDaemon stays answering while clients ask for thousands of answers and never
read them: sixty connections from 127.0.0.1 with small receive buffers pipeline "GET /" and
stop reading, and a fresh client from 127.0.0.2 is answered at once throughout.

    python3 daemon_slow_readers.py --daemon PATH

Exit 0 on success, 1 on failure.
"""

import resource
import socket
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import daemonscript  # noqa: E402
from daemonscript import Failure  # noqa: E402

HOST = "127.0.0.1"
PROBE_FROM = "127.0.0.2"
ATTACKERS = 60
REQUESTS_EACH = 30000
RECEIVE_BUFFER = 4096
# The server's kernel buffers take a minute of answers or so before a server that answers
# regardless of reading would stall; the attack lasts well beyond that.
ATTACK_SECONDS = 90.0
PROBE_INTERVAL = 1.5
# Well above what an answer costs on a loaded machine, far below the stall of a server whose
# threads all wait on clients that do not read.
ANSWER_LIMIT = 3.0
REQUEST = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Reluctant:
    """A connection that sends its pipelined requests as the server takes them, reading none."""

    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
        self.sock.settimeout(10)
        self.sock.connect((HOST, port))
        self.sock.setblocking(False)
        self.unsent = memoryview(REQUEST * REQUESTS_EACH)

    def pump(self):
        while self.unsent:
            try:
                sent = self.sock.send(self.unsent)
            except (BlockingIOError, OSError):
                return
            self.unsent = self.unsent[sent:]

    def close(self):
        self.sock.close()


def probe(port):
    """Seconds until a fresh client from another address has the whole index page."""
    started = time.monotonic()
    with socket.create_connection((HOST, port), timeout=ANSWER_LIMIT * 5,
                                  source_address=(PROBE_FROM, 0)) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    if not data.startswith(b"HTTP/1.1 200 "):
        raise Failure("probe answered %r" % data[:80])
    return time.monotonic() - started


def scenario(daemon, _root):
    attack = [Reluctant(daemon.port) for _ in range(ATTACKERS)]
    waits = []
    try:
        started = time.monotonic()
        attempt = 0
        while time.monotonic() - started < ATTACK_SECONDS:
            attempt += 1
            for client in attack:
                client.pump()
            try:
                waited = probe(daemon.port)
            except socket.timeout:
                waited = float("inf")
            if waited >= ANSWER_LIMIT:
                raise Failure("probe %d beside %d slow readers took %.2f s"
                              % (attempt, ATTACKERS, waited))
            waits.append(waited)
            time.sleep(PROBE_INTERVAL)  # the next probe later in the attack
    finally:
        for client in attack:
            client.close()
    if daemon.process.poll() is not None:
        raise Failure("the daemon ended")
    return "%d probes over %.0f s beside %d slow readers, slowest %.2f s" % (
        len(waits), ATTACK_SECONDS, ATTACKERS, max(waits))


def main(argv=None):
    raise_descriptor_limit()
    return daemonscript.main("daemon-slow-readers", __doc__, argv, "plume-slow-readers-",
                             lambda root: None, scenario)


if __name__ == "__main__":
    sys.exit(main())
