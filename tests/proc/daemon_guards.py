#!/usr/bin/env python3
"""A running PlumeDaemon holds up against clients that stall, guess passwords or smuggle a line
end into a path: a fresh client is still answered at once, a closing answer says so, wrong
passwords are throttled and a right one works again after the wait, a name guessed from many
addresses is held back as one address is, and every refused login is in the daemon's log.

    python3 daemon_guards.py --daemon PATH

Exit 0 on success, 1 on failure.
"""

import argparse
import http.client
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import plumeclient  # noqa: E402
import plumedaemon  # noqa: E402
from daemonscript import Failure, expect, expect_error, expect_ok, wait_for  # noqa: E402

HOST = "127.0.0.1"
USER = "alice"
PASSWORD = "secret"
# How long a fresh client may wait while others stall the server: room for a loaded machine,
# and still short of the 5 s wait a server thread held by a stalled connection would spend.
ANSWER_LIMIT = 4.0
SILENT_CONNECTIONS = 300
TRICKLING_CONNECTIONS = 100
# Failures in a row from one address before later attempts wait, and that first wait.
FREE_FAILURES = 5
FIRST_WAIT = 1.0
# Until the daemon has taken in the stalling connections, or they have sent a first part.
SETTLE_SECONDS = 60.0
# Bytes each trickling connection sends before the fresh client comes.
TRICKLED_FIRST = 4


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def create_account(data_folder):
    control = str(Path(data_folder) / "run" / "control")
    address = "unix:path=" + plumedaemon.dbus_address_value(control)
    code, out, err = plumedaemon.tool([
        "dbus-send", "--peer=" + address, "--print-reply", "/users",
        "taro.UserRegistry.createUser", "string:" + USER, "string:" + PASSWORD,
        "string:guard test"], timeout=30)
    expect(code == 0 and b"boolean true" in out,
           "createUser over D-Bus: %r %r" % (out, err.decode(errors="replace")))


def timed_hello(port):
    """Seconds a new client waits for its hello."""
    started = time.monotonic()
    with plumeclient.PlumeClient(port, plumeclient.load_config_key(), timeout=30) as client:
        expect_ok(client.hello(), "hello")
    return time.monotonic() - started


def open_silent(port, count):
    sockets = []
    for _ in range(count):
        sockets.append(socket.create_connection((HOST, port), timeout=10))
    return sockets


def accept_backlog(port):
    """Connections the kernel holds for the daemon's listening socket on `port` that it has not
    accepted yet (the receive queue of a listening socket), from the kernel's tables."""
    waiting = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            local, state, queues = fields[1], fields[3], fields[4]
            if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                waiting += int(queues.split(":")[1], 16)
    return waiting


def close_all(sockets):
    for s in sockets:
        try:
            s.close()
        except OSError:
            pass


def silent_clients_leave_room(port):
    sockets = open_silent(port, SILENT_CONNECTIONS)
    try:
        wait_for(lambda: accept_backlog(port), lambda left: left == 0, SETTLE_SECONDS,
                 "the daemon takes in %d silent connections (not accepted yet)"
                 % SILENT_CONNECTIONS)
        waited = timed_hello(port)
    finally:
        close_all(sockets)
    expect(waited < ANSWER_LIMIT,
           "beside %d silent connections a hello took %.2f s" % (SILENT_CONNECTIONS, waited))
    return waited


def trickling_clients_leave_room(port):
    sockets = open_silent(port, TRICKLING_CONNECTIONS)
    stop = threading.Event()
    head = b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 200
    sent = [0]

    def trickle():
        while not stop.is_set() and sent[0] < len(head):
            for s in sockets:
                try:
                    s.send(head[sent[0]:sent[0] + 1])
                except OSError:
                    pass
            sent[0] += 1
            stop.wait(0.25)

    worker = threading.Thread(target=trickle)
    worker.start()
    try:
        wait_for(lambda: (accept_backlog(port), sent[0]),
                 lambda seen: seen[0] == 0 and seen[1] >= TRICKLED_FIRST, SETTLE_SECONDS,
                 "%d trickling connections taken in (not accepted, bytes each)"
                 % TRICKLING_CONNECTIONS)
        waited = timed_hello(port)
    finally:
        stop.set()
        worker.join()
        close_all(sockets)
    expect(waited < ANSWER_LIMIT,
           "beside %d trickling connections a hello took %.2f s" % (TRICKLING_CONNECTIONS, waited))
    return waited


def closing_answer_says_close(port):
    # The index page keeps a connection its request allows; one that asks to close is closed,
    # and the answer says so.
    with socket.create_connection((HOST, port), timeout=10) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        closed = False
        while not closed:
            chunk = s.recv(4096)
            closed = not chunk
            data += chunk
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    expect(head and head[0].startswith("HTTP/1.1 200"), "index page head %r" % head[:1])
    headers = {line.split(":", 1)[0].strip().lower(): line.split(":", 1)[1].strip()
               for line in head[1:] if ":" in line}
    expect(headers.get("connection", "").lower() == "close",
           "the index page closes without saying so: %r" % headers)


def line_end_in_path_reaches_nothing(port):
    with plumeclient.PlumeClient(port, plumeclient.load_config_key(), timeout=30) as client:
        for path in ("/proc/hello%0A", "/proc/hello%0D%0A", "/proc/hello%0a"):
            reply = client.post(path, b"{}", {"Content-Type": "application/json"})
            expect(reply.status == 404, "%s answered %d, not 404" % (path, reply.status))


class ClientFrom(plumeclient.PlumeClient):
    """A client on another loopback address than 127.0.0.1."""

    def __init__(self, port, source):
        super().__init__(port, plumeclient.load_config_key(), timeout=30)
        self.source = source

    def _exchange(self, method, path, body, headers):
        if self._connection is None:
            self._connection = http.client.HTTPConnection(
                plumeclient.HOST, self.port, timeout=self.timeout, source_address=(self.source, 0))
        return super()._exchange(method, path, body, headers)


def login_from(port, source, user, password):
    with ClientFrom(port, source) as client:
        expect_ok(client.hello(), "hello from %s" % source)
        return client.login(user, password)


def names_are_throttled_from_every_address(daemon):
    port = daemon.port
    for name, first in ((USER, 10), ("mallory", 30)):
        # One guess from each of many addresses.
        for attempt in range(FREE_FAILURES):
            reply = login_from(port, "127.0.0.%d" % (first + attempt), name, "guess%d" % attempt)
            expect(reply.get("error") in ("err.auth.invalid.pass", "err.auth.invalid.user"),
                   "guess %d for %s: %r" % (attempt + 1, name, reply.get("error")))
        # The next address is not checked: the same answer for a real and an unknown name,
        # and the owner's right password is refused too.
        password = PASSWORD if name == USER else "anything"
        expect_error(login_from(port, "127.0.0.%d" % (first + FREE_FAILURES), name, password),
                     "err.auth.invalid.pass", "%s from a fresh address while held back" % name)
    refusals = ("user 'alice' login refused from 127.0.0.10: wrong password",
                "user 'mallory' login refused from 127.0.0.30: no such user",
                "user 'alice' login refused from 127.0.0.15: too many failures, not checked")
    # The daemon's console output reaches its file when it writes it, not with the answers.
    log = wait_for(lambda: daemon.output_path.read_text(encoding="utf-8", errors="replace"),
                   lambda seen: all(line in seen for line in refusals), 30,
                   "the refused logins in the daemon's log")
    for line in refusals:
        expect(line in log, "the daemon's log lacks %r" % line)
    time.sleep(FIRST_WAIT + 0.5)
    expect_ok(login_from(port, "127.0.0.40", USER, PASSWORD), "right password after the wait")


def logins_are_throttled(port):
    with plumeclient.PlumeClient(port, plumeclient.load_config_key(), timeout=30) as client:
        expect_ok(client.hello(), "hello")
        for attempt in range(FREE_FAILURES):
            expect_error(client.login(USER, "wrong%d" % attempt), "err.auth.invalid.pass",
                         "wrong password %d" % (attempt + 1))
        # While the address waits even the right password is refused, unchecked.
        expect_error(client.login(USER, PASSWORD), "err.auth.invalid.pass",
                     "right password while throttled")
        time.sleep(FIRST_WAIT + 0.5)
        expect_ok(client.login(USER, PASSWORD), "right password after the wait")
        expect_ok(client.logout(), "logout")
        # A success starts the count again: one more wrong password does not throttle.
        expect_ok(client.hello(), "hello again")
        expect_error(client.login(USER, "wrong"), "err.auth.invalid.pass", "wrong after success")
        expect_ok(client.login(USER, PASSWORD), "right password after one failure")
        expect_ok(client.logout(), "logout again")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--startup", type=float, default=plumedaemon.START_SECONDS, help="seconds to start listening")
    args = parser.parse_args(argv)
    raise_descriptor_limit()

    with tempfile.TemporaryDirectory(prefix="plume-guards-") as root:
        daemon = None
        try:
            daemon = plumedaemon.start(args.daemon, root, args.startup)
            create_account(daemon.folder)
            silent = silent_clients_leave_room(daemon.port)
            trickling = trickling_clients_leave_room(daemon.port)
            closing_answer_says_close(daemon.port)
            line_end_in_path_reaches_nothing(daemon.port)
            logins_are_throttled(daemon.port)
            names_are_throttled_from_every_address(daemon)
            expect(daemon.process.poll() is None, "the daemon ended")
        except (Failure, plumedaemon.DaemonError, plumeclient.PlumeError, OSError, KeyError,
                ValueError, subprocess.TimeoutExpired) as exc:
            print("FAIL daemon-guards: %s" % exc)
            if daemon is not None:
                print(daemon.said())
            return 1
        finally:
            if daemon is not None:
                daemon.stop()
    print("PASS daemon-guards: hello in %.2f s beside silent and %.2f s beside trickling clients"
          % (silent, trickling))
    return 0


if __name__ == "__main__":
    sys.exit(main())
