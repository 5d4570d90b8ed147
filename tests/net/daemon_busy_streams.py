#!/usr/bin/env python3
"""A running PlumeDaemon stays answering while four hosts keep its MP3 streams busy: 120
connections from 127.0.0.2 to 127.0.0.5 each ask, pipelined, for the MP3 URL of a music track
and never read a byte, and the same attack comes again once the daemon has cut the first one
for its stall; a fresh client from 127.0.0.6 is answered within 2 s throughout.

    python3 daemon_busy_streams.py --daemon PATH

Exit 0 on success, 1 on failure.
"""

import sys
import time
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import hostileclients  # noqa: E402
import plumeclient  # noqa: E402
import plumedaemon  # noqa: E402

ATTACK_SOURCES = ["127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"]
PROBE_SOURCE = "127.0.0.6"
ATTACKERS = 120
# The daemon cuts a connection whose client takes nothing for 30 s: the attack comes again
# after that, and the probes go on past the second cut.
REPEAT_AFTER = 35.0
ATTACK_SECONDS = 75.0
PROBE_INTERVAL = 0.5
ANSWER_LIMIT = 2.0
# Long enough that no buffer on the way holds the whole track.
TRACK_SECONDS = 300
TRACK_PATH = "/Music/long.mp3"
BANDWIDTH = 128000


class Failure(Exception):
    """The daemon did not hold."""


def prepare(root):
    music = root / "media" / "Music"
    music.mkdir(parents=True)
    code, _, err = plumedaemon.tool([
        "ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "lavfi",
        "-i", "sine=frequency=440:duration=%d" % TRACK_SECONDS,
        "-c:a", "libmp3lame", "-b:a", "128k", str(music / "long.mp3")])
    if code != 0:
        raise Failure("ffmpeg could not make the track: %s" % err.decode(errors="replace"))


def stream_request(port, root, daemon):
    """The GET of the track's MP3 URL, as a logged-in client was given it."""
    plumedaemon.share_folder(daemon.folder, "Music", "audio", root / "media" / "Music")
    client = plumeclient.PlumeClient(port, plumeclient.load_config_key(), timeout=60)
    for step, reply in (("hello", client.hello()), ("login", client.login("", ""))):
        if reply.get("error"):
            raise Failure("%s: %r" % (step, reply))
    played = client.session_command("/proc/audio", "play",
                                     {"path": TRACK_PATH, "bandwidth": BANDWIDTH})
    if played.get("error") or "url" not in played:
        raise Failure("audio play: %r" % played)
    client.close()
    target = urllib.parse.urlsplit(played["url"])
    path = target.path + ("?" + target.query if target.query else "")
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path, port)).encode()


def scenario(daemon, root):
    request = stream_request(daemon.port, root, daemon)
    # The URL streams for a client that reads it.
    sample = hostileclients.SilentStreams(daemon.port, ["127.0.0.1"], 1, request, 1)
    deadline = time.monotonic() + 30
    while len(sample.connections[0].received) < 4096 and time.monotonic() < deadline:
        sample.connections[0].read()
        time.sleep(0.05)
    head = sample.connections[0].received
    sample.close()
    if not head.startswith(b"HTTP/1.1 200 ") or b"audio/mpeg" not in head:
        raise Failure("the MP3 URL answered %r" % head[:200])

    prober = hostileclients.Prober(daemon.port, PROBE_SOURCE, PROBE_INTERVAL)
    waves = [hostileclients.SilentStreams(daemon.port, ATTACK_SOURCES, ATTACKERS, request)]
    prober.start()
    started = time.monotonic()
    try:
        while time.monotonic() - started < ATTACK_SECONDS:
            if len(waves) == 1 and time.monotonic() - started >= REPEAT_AFTER:
                waves.append(hostileclients.SilentStreams(daemon.port, ATTACK_SOURCES,
                                                          ATTACKERS, request))
            for wave in waves:
                wave.pump()
            if prober.errors:
                break
            time.sleep(0.2)
    finally:
        prober.stop()
        for wave in waves:
            wave.close()
    if prober.errors:
        at, error = prober.errors[0]
        raise Failure("at %.1f s: %s" % (at, error))
    slow = prober.slower_than(ANSWER_LIMIT)
    if slow:
        raise Failure("%d of %d probes took longer than %.0f s: %s"
                      % (len(slow), len(prober.latencies), ANSWER_LIMIT,
                         ", ".join("%.2f s at %.0f s" % (latency, at) for at, latency in slow)))
    if len(waves) != 2:
        raise Failure("the attack was not repeated")
    if daemon.process.poll() is not None:
        raise Failure("the daemon ended")
    return "%d probes over %.0f s beside %d unread MP3 streams from %d hosts, twice, slowest %.2f s" % (
        len(prober.latencies), ATTACK_SECONDS, ATTACKERS, len(ATTACK_SOURCES), prober.slowest())


def main(argv=None):
    hostileclients.raise_descriptor_limit()
    return plumedaemon.run_scenario(
        "daemon-busy-streams", __doc__, argv, "plume-busy-streams-", prepare, scenario,
        errors=(Failure, plumeclient.PlumeError))


if __name__ == "__main__":
    sys.exit(main())
