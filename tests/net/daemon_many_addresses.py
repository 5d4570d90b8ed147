#!/usr/bin/env python3
"""A running PlumeDaemon stays answering while attacks come from many addresses at once: one
never-read MP3 stream from each of 120 addresses, one slow body from each of 60, and ten silent
connections from each of 20; a probe from an address never seen before is answered within 2 s
throughout, and every attacker the daemon ends was told why (a status, not a reset).

    python3 daemon_many_addresses.py --daemon PATH

Exit 0 on success, 1 on failure.
"""

import socket
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import daemon_busy_streams  # noqa: E402
import hostileclients  # noqa: E402
import plumeclient  # noqa: E402
import plumedaemon  # noqa: E402
from daemon_busy_streams import Failure  # noqa: E402

STREAM_SOURCES = ["127.1.0.%d" % (1 + i) for i in range(120)]
BODY_SOURCES = ["127.1.1.%d" % (1 + i) for i in range(60)]
SILENT_SOURCES = ["127.1.2.%d" % (1 + i) for i in range(20)]
SILENT_EACH = 10
ATTACK_SECONDS = 20.0
PROBE_INTERVAL = 0.5
ANSWER_LIMIT = 2.0
BODY_PATH = "/proc/hello"


def fresh_probe(port, count):
    source = "127.3.%d.%d" % (count // 250, 1 + count % 250)
    return hostileclients.probe(port, source, 10.0)


def ended_without_status(connections):
    """Connections the daemon ended before a status line came."""
    silent = 0
    for connection in connections:
        connection.read()
        state = connection.sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
        ended = connection.closed or state != 1  # 1: established
        if ended and not connection.received.startswith(b"HTTP/"):
            silent += 1
    return silent


def scenario(daemon, root):
    request = daemon_busy_streams.stream_request(daemon.port, root, daemon)
    streams = hostileclients.SilentStreams(daemon.port, STREAM_SOURCES, len(STREAM_SOURCES),
                                           request, 1)
    bodies = hostileclients.SlowBodies(daemon.port, BODY_SOURCES, len(BODY_SOURCES), BODY_PATH)
    silent = [hostileclients._Connection(hostileclients._connect(daemon.port, source))
              for source in hostileclients.spread(SILENT_SOURCES,
                                                  len(SILENT_SOURCES) * SILENT_EACH)]
    latencies = []
    try:
        started = time.monotonic()
        count = 0
        while time.monotonic() - started < ATTACK_SECONDS:
            count += 1
            streams.pump()
            bodies.tick()
            try:
                latency = fresh_probe(daemon.port, count)
            except hostileclients.ProbeError as error:
                raise Failure("probe %d at %.1f s: %s" % (count, time.monotonic() - started,
                                                          error))
            if latency > ANSWER_LIMIT:
                raise Failure("probe %d at %.1f s took %.2f s"
                              % (count, time.monotonic() - started, latency))
            latencies.append(latency)
            time.sleep(PROBE_INTERVAL)
        for connection in silent:
            connection.read()
        unanswered = (ended_without_status(bodies.connections)
                      + ended_without_status(silent))
        if unanswered:
            raise Failure("%d slow or silent connections ended without a status" % unanswered)
    finally:
        streams.close()
        bodies.close()
        for connection in silent:
            connection.close()
    if daemon.process.poll() is not None:
        raise Failure("the daemon ended")
    return ("%d probes from fresh addresses over %.0f s beside %d unread streams, %d slow bodies"
            " and %d silent connections, each group from its own addresses; slowest %.2f s" % (
                len(latencies), ATTACK_SECONDS, len(STREAM_SOURCES), len(BODY_SOURCES),
                len(silent), max(latencies)))


def main(argv=None):
    hostileclients.raise_descriptor_limit()
    return plumedaemon.run_scenario(
        "daemon-many-addresses", __doc__, argv, "plume-many-addresses-",
        daemon_busy_streams.prepare, scenario, errors=(Failure, plumeclient.PlumeError))


if __name__ == "__main__":
    sys.exit(main())
