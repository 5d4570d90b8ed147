#!/usr/bin/env python3
"""Attacks spread over many client addresses against a PlumeDaemon, while a probe a second
from an address never seen before asks for the index page: how fast the probes are answered,
how many fail, and how much memory the daemon takes meanwhile.

    python3 bench/many_addresses.py --daemon build-release/PlumeDaemon
        [--shape all] [--seconds 60] [--body-interval 10] [--reopen]

Run it inside 'unshare -n' with lo up: every client binds a loopback address of its own.

Shapes (--shape, one of them or "all" for every one at once):
  slow60      one slow body from each of 60 addresses (127.1.0.x), half of them chunked
  slow5x8     eight slow bodies from each of 5 addresses (127.1.1.x) and one from each of 10
              (127.1.4.x)
  streams120  one MP3 stream from each of 120 addresses (127.1.2.x), never read
  silent300   300 connections from 30 addresses (127.1.3.x), ten each, that send nothing
A slow body announces 1 MB to "/proc/hello" and sends a byte of it every --body-interval
seconds. With --reopen a connection the daemon ends is opened again at once, so the pressure
stays.

Prints the probes' latencies (min, median, max), the failed ones, and the daemon's VmHWM.
Exits 1 when a probe failed or took longer than 2 s.
"""

import argparse
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))

import hostile_clients  # noqa: E402
import hostileclients  # noqa: E402
import plumeclient  # noqa: E402
import plumedaemon  # noqa: E402

ANSWER_LIMIT = 2.0
SLOW_BODY_PATH = "/proc/hello"
SHAPES = ("slow60", "slow5x8", "streams120", "silent300")


def addresses(network, hosts, each):
    return ["%s%d" % (network, 1 + i) for i in range(hosts) for _ in range(each)]


class Crowd:
    """Connections each made by `opener(source)` from its own source, opened again when the
    daemon has ended them; `tick()` also sends a slow body's next byte."""

    def __init__(self, sources, opener, trickles=False, reopens=False):
        self.sources = sources
        self.opener = opener
        self.trickles = trickles
        self.reopens = reopens
        self.connections = [self.open(source) for source in sources]
        self.reopened = 0

    def open(self, source):
        try:
            return self.opener(source)
        except OSError:
            return None

    def tick(self, send_byte):
        for i, connection in enumerate(self.connections):
            if connection is not None:
                connection.read()
            if connection is None or connection.closed:
                if not self.reopens:
                    continue
                if connection is not None:
                    connection.close()
                self.connections[i] = self.open(self.sources[i])
                self.reopened += 1
                continue
            if send_byte and self.trickles:
                connection.send(b" ")
            connection.pump()

    def close(self):
        for connection in self.connections:
            if connection is not None:
                connection.close()


def slow_body_opener(port, chunked):
    head = "POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" % SLOW_BODY_PATH
    head += ("Transfer-Encoding: chunked\r\n\r\nF4240\r\n" if chunked
             else "Content-Length: 1000000\r\n\r\n")

    def opener(source):
        connection = hostileclients._Connection(hostileclients._connect(port, source))
        connection.send(head.encode() + b"{")
        return connection
    return opener


def stream_opener(port, request):
    def opener(source):
        connection = hostileclients._Connection(
            hostileclients._connect(port, source, hostileclients.RECEIVE_BUFFER))
        connection.send(request)

        local = connection.sock.getsockname()

        def still_open():
            # Reads nothing: the daemon's side says whether it has ended the connection (its
            # end cannot reach a client that reads nothing).
            connection.closed = connection.closed or (local not in daemon_side(port))
        connection.read = still_open
        return connection
    return opener


_daemon_side = {"at": 0.0, "peers": set()}


def daemon_side(port):
    """The client ends (address, port) of the connections the daemon holds established, read
    from the kernel's table at most every half second."""
    now = time.monotonic()
    if now - _daemon_side["at"] >= 0.5:
        peers = set()
        with open("/proc/net/tcp") as lines:
            next(lines)
            for line in lines:
                fields = line.split()
                local_port = int(fields[1].split(":")[1], 16)
                remote, remote_port = fields[2].split(":")
                if local_port == port and fields[3] == "01":
                    peers.add((hostileclients._address(remote), int(remote_port, 16)))
        _daemon_side.update(at=now, peers=peers)
    return _daemon_side["peers"]


def silent_opener(port):
    def opener(source):
        return hostileclients._Connection(hostileclients._connect(port, source))
    return opener


class FreshProber(threading.Thread):
    """A probe every `interval` seconds, each from an address not used before (127.3.x.y)."""

    def __init__(self, port, interval=1.0):
        super().__init__(daemon=True)
        self.port = port
        self.interval = interval
        self.latencies = []
        self.errors = []
        self._stop_event = threading.Event()

    def run(self):
        started = time.monotonic()
        count = 0
        while not self._stop_event.is_set():
            count += 1
            source = "127.3.%d.%d" % (count // 250, 1 + count % 250)
            at = time.monotonic() - started
            try:
                self.latencies.append(hostileclients.probe(self.port, source, 10.0))
            except hostileclients.ProbeError as error:
                self.errors.append((at, str(error)))
            self._stop_event.wait(self.interval)

    def stop(self):
        self._stop_event.set()
        self.join()


def start_shapes(shapes, port, request):
    crowds = []
    if "slow60" in shapes:
        sources = addresses("127.1.0.", 60, 1)
        crowds.append(("slow60 declared", Crowd(sources[:30], slow_body_opener(port, False), True)))
        crowds.append(("slow60 chunked", Crowd(sources[30:], slow_body_opener(port, True), True)))
    if "slow5x8" in shapes:
        sources = addresses("127.1.1.", 5, 8) + addresses("127.1.4.", 10, 1)
        crowds.append(("slow5x8+10x1", Crowd(sources, slow_body_opener(port, False), True)))
    if "streams120" in shapes:
        crowds.append(("streams120",
                       Crowd(addresses("127.1.2.", 120, 1), stream_opener(port, request))))
    if "silent300" in shapes:
        crowds.append(("silent300", Crowd(addresses("127.1.3.", 30, 10), silent_opener(port))))
    return crowds


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--daemon", required=True, help="the PlumeDaemon program (Release)")
    parser.add_argument("--shape", default="all", choices=SHAPES + ("all",))
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--body-interval", type=float, default=10.0)
    parser.add_argument("--reopen", action="store_true",
                        help="open a connection again once the daemon has ended it")
    parser.add_argument("--startup", type=float, default=plumedaemon.START_SECONDS)
    args = parser.parse_args(argv)
    shapes = SHAPES if args.shape == "all" else (args.shape,)

    hostileclients.raise_descriptor_limit()
    failed = False
    with tempfile.TemporaryDirectory(prefix="plume-many-") as root:
        root = Path(root)
        daemon = prober = memory = None
        crowds = []
        try:
            hostile_clients.copy_media(root, [], [])
            daemon = plumedaemon.start(args.daemon, root, args.startup)
            plumedaemon.share_folder(daemon.folder, "Music", "audio", root / "media" / "Music")
            request = (hostile_clients.stream_request(daemon.port)
                       if "streams120" in shapes else None)
            memory = hostileclients.MemoryWatch(daemon.process.pid)
            memory.start()
            crowds = start_shapes(shapes, daemon.port, request)
            for _, crowd in crowds:
                crowd.reopens = args.reopen
            prober = FreshProber(daemon.port)
            prober.start()
            started = last_byte = time.monotonic()
            while time.monotonic() - started < args.seconds:
                send_byte = time.monotonic() - last_byte >= args.body_interval
                if send_byte:
                    last_byte = time.monotonic()
                for _, crowd in crowds:
                    crowd.tick(send_byte)
                time.sleep(0.2)
            prober.stop()
            memory.stop()
            latencies = sorted(prober.latencies)
            print("shape %s%s over %.0f s: %d probes answered, %d failed" % (
                args.shape, " (ended connections opened again)" if args.reopen else "",
                args.seconds, len(latencies), len(prober.errors)))
            if latencies:
                print("  latency min %.3f s, median %.3f s, max %.3f s, over %.0f s: %d" % (
                    latencies[0], statistics.median(latencies), latencies[-1], ANSWER_LIMIT,
                    sum(1 for latency in latencies if latency > ANSWER_LIMIT)))
            for at, error in prober.errors[:10]:
                print("  failed at %.1f s: %s" % (at, error))
            for name, crowd in crowds:
                print("  %s: %d connections opened again; the daemon holds %d of them at the end"
                      % (name, crowd.reopened,
                         hostileclients.daemon_connections(daemon.port, set(crowd.sources))))
            print("  daemon VmHWM %.0f MB, peak VmRSS sampled %.0f MB" % (memory.hwm,
                                                                         memory.peak_rss))
            failed = bool(prober.errors) or any(latency > ANSWER_LIMIT for latency in latencies)
            if daemon.process.poll() is not None:
                print("the daemon ended with %s" % daemon.process.returncode)
                failed = True
        except (hostile_clients.Failure, plumedaemon.DaemonError, plumeclient.PlumeError,
                OSError) as error:
            print("FAIL: %s" % error)
            failed = True
        finally:
            if prober is not None and prober.is_alive():
                prober.stop()
            if memory is not None and memory.is_alive():
                memory.stop()
            for _, crowd in crowds:
                crowd.close()
            if daemon is not None:
                daemon.stop()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
