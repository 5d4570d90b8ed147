"""Hostile clients of a running PlumeDaemon, and the probes that watch it, for the daemon tests
and the bench (Python 3 standard library). Every client binds a loopback address of its own
choice, so the daemon sees separate hosts; run inside 'unshare -n' with lo up.

    raise_descriptor_limit()              lifts the soft descriptor limit to the hard one
    spread(sources, count)                count addresses taken in turn from sources
    SlowBodies(port, sources, count, path, chunked=False, announced=1000000)
        connections that announce a body and send one byte of it at each .tick();
        .answers() the status lines they were given
    SilentStreams(port, sources, count, request, pipelined=4)
        connections with small receive buffers that ask for `request` pipelined and never
        read; .pump() sends what the daemon takes
    daemon_connections(port, sources)     connections from sources the daemon holds established
    probe(port, source, timeout) -> seconds until the index page came whole on a fresh
        connection from source; ProbeError when it did not
    Prober(port, source, interval)        a thread probing every interval: .latencies, .errors
    MemoryWatch(pid, interval)            a thread sampling VmRSS and VmHWM of /proc/PID/status
"""

import errno
import resource
import socket
import threading
import time

DAEMON_HOST = "127.0.0.1"
# Small enough that a few answers fill it: the daemon soon has more to send than it takes.
RECEIVE_BUFFER = 4096
PROBE_REQUEST = b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
# The kernel's state number of an established connection in /proc/net/tcp.
TCP_ESTABLISHED = "01"


class ProbeError(Exception):
    """A probe was not answered as an idle daemon answers it."""


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def spread(sources, count):
    return [sources[i % len(sources)] for i in range(count)]


def _connect(port, source, receive_buffer=None, timeout=10.0):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(timeout)
    sock.bind((source, 0))
    sock.connect((DAEMON_HOST, port))
    sock.setblocking(False)
    return sock


class _Connection:
    """A non-blocking connection that sends what it is given as the daemon takes it and keeps
    what comes back, up to a bound, when told to read."""

    KEEP = 4096

    def __init__(self, sock):
        self.sock = sock
        self.unsent = memoryview(b"")  # sent from without copying what is left
        self.received = b""
        self.closed = False

    def send(self, data):
        self.unsent = memoryview(bytes(self.unsent) + data)
        self.pump()

    def pump(self):
        while self.unsent and not self.closed:
            try:
                sent = self.sock.send(self.unsent)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                self.closed = True
                return
            self.unsent = self.unsent[sent:]

    def read(self):
        while not self.closed:
            try:
                data = self.sock.recv(65536)
            except (BlockingIOError, InterruptedError):
                return
            except OSError as error:
                if error.errno != errno.EAGAIN:
                    self.closed = True
                return
            if not data:
                self.closed = True
                return
            if len(self.received) < self.KEEP:
                self.received += data[:self.KEEP - len(self.received)]

    def close(self):
        self.closed = True
        self.sock.close()


class SlowBodies:
    """`count` connections spread over `sources`, each announcing a body of `announced` bytes
    to `path` (chunked when asked) and then sending one byte of it at each tick()."""

    def __init__(self, port, sources, count, path, chunked=False, announced=1000000):
        head = "POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" % path
        if chunked:
            head += "Transfer-Encoding: chunked\r\n\r\n%X\r\n" % announced
        else:
            head += "Content-Length: %d\r\n\r\n" % announced
        self.connections = []
        for source in spread(sources, count):
            connection = _Connection(_connect(port, source))
            connection.send(head.encode() + b"{")
            self.connections.append(connection)

    def tick(self):
        for connection in self.connections:
            connection.read()
            if not connection.closed:
                connection.send(b" ")

    def answers(self):
        """The status line each connection was answered with, b"" where none came."""
        return [connection.received.split(b"\r\n", 1)[0] if connection.received else b""
                for connection in self.connections]

    def close(self):
        for connection in self.connections:
            connection.close()


class SilentStreams:
    """`count` connections spread over `sources` with small receive buffers, each asking for
    `request` `pipelined` times back to back and never reading an answer."""

    def __init__(self, port, sources, count, request, pipelined=4):
        self.connections = []
        for source in spread(sources, count):
            connection = _Connection(_connect(port, source, RECEIVE_BUFFER))
            connection.send(request * pipelined)
            self.connections.append(connection)

    def pump(self):
        for connection in self.connections:
            connection.pump()


    def close(self):
        for connection in self.connections:
            connection.close()


def _address(text):
    """The address of a /proc/net/tcp or tcp6 field, IPv4-mapped ones as IPv4."""
    raw = b"".join(bytes.fromhex(text[i:i + 8])[::-1] for i in range(0, len(text), 8))
    if len(raw) == 16 and raw[:12] == b"\0" * 10 + b"\xff\xff":
        raw = raw[12:]
    return socket.inet_ntop(socket.AF_INET if len(raw) == 4 else socket.AF_INET6, raw)


def daemon_connections(port, sources):
    """Connections from `sources` that the daemon's side holds established, as the kernel's
    tables say: a connection the daemon has closed can stay open on the client's side while
    the answers the client never read keep its end from arriving."""
    wanted = set(sources)
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as lines:
                next(lines)
                for line in lines:
                    fields = line.split()
                    local, remote, state = fields[1], fields[2], fields[3]
                    local_address, local_port = local.split(":")
                    remote_address = remote.split(":")[0]
                    if (int(local_port, 16) == port and state == TCP_ESTABLISHED
                            and _address(remote_address) in wanted):
                        count += 1
        except OSError:
            continue
    return count


def probe(port, source, timeout=10.0):
    """Seconds until a fresh client from `source` had the whole index page."""
    started = time.monotonic()
    try:
        with socket.create_connection((DAEMON_HOST, port), timeout=timeout,
                                      source_address=(source, 0)) as sock:
            sock.sendall(PROBE_REQUEST)
            data = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError as error:
        raise ProbeError("probe from %s: %s after %.2f s"
                         % (source, error, time.monotonic() - started))
    if not data.startswith(b"HTTP/1.1 200 "):
        raise ProbeError("probe from %s answered %r" % (source, data[:80]))
    return time.monotonic() - started


class Prober(threading.Thread):
    """Probes from `source` every `interval` seconds until stopped: each probe's start (seconds
    since the thread started) and latency in .latencies, failures in .errors."""

    def __init__(self, port, source, interval=0.5, timeout=10.0):
        super().__init__(daemon=True)
        self.port = port
        self.source = source
        self.interval = interval
        self.timeout = timeout
        self.latencies = []
        self.errors = []
        self._stop_event = threading.Event()

    def run(self):
        started = time.monotonic()
        while not self._stop_event.is_set():
            at = time.monotonic() - started
            try:
                self.latencies.append((at, probe(self.port, self.source, self.timeout)))
            except ProbeError as error:
                self.errors.append((at, str(error)))
            self._stop_event.wait(self.interval)

    def stop(self):
        self._stop_event.set()
        self.join()

    def slowest(self):
        return max((latency for _, latency in self.latencies), default=0.0)

    def slower_than(self, limit):
        return [(at, latency) for at, latency in self.latencies if latency > limit]


class MemoryWatch(threading.Thread):
    """Samples the resident memory of process `pid` (MB) every `interval` seconds until
    stopped: .peak_rss the largest VmRSS seen, .hwm the kernel's own peak (VmHWM)."""

    def __init__(self, pid, interval=0.2):
        super().__init__(daemon=True)
        self.pid = pid
        self.interval = interval
        self.peak_rss = 0.0
        self.hwm = 0.0
        self._stop_event = threading.Event()

    def sample(self):
        try:
            with open("/proc/%d/status" % self.pid) as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        self.peak_rss = max(self.peak_rss, int(line.split()[1]) / 1024.0)
                    elif line.startswith("VmHWM:"):
                        self.hwm = max(self.hwm, int(line.split()[1]) / 1024.0)
        except OSError:
            pass  # the process has ended

    def run(self):
        while not self._stop_event.is_set():
            self.sample()
            self._stop_event.wait(self.interval)
        self.sample()

    def stop(self):
        self._stop_event.set()
        self.join()
