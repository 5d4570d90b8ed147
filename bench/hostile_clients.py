#!/usr/bin/env python3
"""Hostile clients against a PlumeDaemon all at once, while a prober from another address asks
for the index page every half second: what the daemon still answers, how fast, and how much
memory it takes meanwhile.

    python3 bench/hostile_clients.py --daemon build-release/PlumeDaemon
        [--seconds 90] [--attacks slow-bodies,busy-streams]
        [--info-file PATH]... [--hls-file VIDEO]... [--file-clients 3] [--file-at 10]

Run it inside 'unshare -n' with lo up, as the tests run: every client binds a loopback address
of its own. The daemon runs on a fresh data folder with two shared folders, "Music" (audio)
and "Videos" (video).

Attacks (--attacks, comma separated, "none" for the file attacks alone):
  slow-bodies   60 connections from 127.0.0.2 and 127.0.0.3 announce a 1 MB body to
                "/proc/hello" (half of them chunked) and send one byte of it every 10 s
  busy-streams  120 connections from 127.0.0.4 to 127.0.0.7 ask, 4 times pipelined, for the MP3
                URL of a 5-minute track and never read a byte
File attacks, started --file-at seconds into the run, each by --file-clients clients at once,
every client from an address of its own (127.0.0.10 on), logged in like an app:
  --info-file PATH  copied into "Music"; each client asks "/proc/info" for it
  --hls-file VIDEO  copied into a folder of its own in "Videos" with the files beside it whose
                    names begin with the video's name and a dot (its subtitles); each client
                    plays it as HTTP Live Streaming and fetches the first segment
The prober (127.0.0.9) runs from the start of the attacks to their end.

Prints each attack, every probe slower than 2 s and the slowest, the time to each file
attack's answers, the daemon's resident memory (VmRSS sampled every 0.2 s, and VmHWM) and the
daemon's log lines of the bounds that cut something. Exits 1 when a probe failed or took longer
than 2 s, or a file attack was not answered; 0 otherwise.
"""

import argparse
import http.client
import shutil
import sys
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))

import hostileclients  # noqa: E402
import plumeclient  # noqa: E402
import plumedaemon  # noqa: E402

SLOW_BODY_SOURCES = ["127.0.0.2", "127.0.0.3"]
STREAM_SOURCES = ["127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"]
PROBE_SOURCE = "127.0.0.9"
FILE_SOURCE_FIRST = 10
SLOW_BODIES = 60
SLOW_BODY_PATH = "/proc/hello"
STREAMS = 120
TRACK_SECONDS = 300
TRACK_NAME = "long.mp3"
ANSWER_LIMIT = 2.0
# How often the run says where it stands.
REPORT_EVERY = 10.0
# Lines of the daemon's log that say a bound cut something.
BOUND_LOG_MARKS = ("net-loop:", "refuse connections", "request body", "hold back")


class Failure(Exception):
    """The run could not be set up."""


def copy_media(root, info_files, hls_files):
    """Fills the two shared folders; the paths the file attacks ask for."""
    music = root / "media" / "Music"
    videos = root / "media" / "Videos"
    music.mkdir(parents=True)
    videos.mkdir(parents=True)
    code, _, err = plumedaemon.tool([
        "ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "lavfi",
        "-i", "sine=frequency=440:duration=%d" % TRACK_SECONDS,
        "-c:a", "libmp3lame", "-b:a", "128k", str(music / TRACK_NAME)])
    if code != 0:
        raise Failure("ffmpeg could not make the track: %s" % err.decode(errors="replace"))
    attacks = []
    for source in info_files:
        source = Path(source)
        shutil.copy(source, music / source.name)
        attacks.append(("info", "/Music/" + source.name))
    for index, source in enumerate(hls_files):
        source = Path(source)
        folder = videos / str(index)
        folder.mkdir()
        for beside in source.parent.iterdir():
            if beside == source or beside.name.startswith(source.stem + "."):
                shutil.copy(beside, folder / beside.name)
        attacks.append(("hls", "/Videos/%d/%s" % (index, source.name)))
    return attacks


def logged_in(port, source, timeout=600):
    client = plumeclient.PlumeClient(port, plumeclient.load_config_key(), timeout=timeout,
                                     source=source)
    for step, reply in (("hello", client.hello()),
                        ("login", client.login("", "", {"screen-width": 1280,
                                                        "screen-height": 720}))):
        if reply.get("error"):
            raise Failure("%s from %s: %r" % (step, source, reply))
    return client


def stream_request(port):
    client = logged_in(port, "127.0.0.1")
    played = client.session_command("/proc/audio", "play",
                                    {"path": "/Music/" + TRACK_NAME, "bandwidth": 128000})
    client.close()
    if played.get("error") or "url" not in played:
        raise Failure("audio play: %r" % played)
    target = urllib.parse.urlsplit(played["url"])
    path = target.path + ("?" + target.query if target.query else "")
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path, port)).encode()


def fetch(url, source, timeout=600):
    target = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(target.hostname, target.port, timeout=timeout,
                                            source_address=(source, 0))
    try:
        connection.request("GET", target.path + ("?" + target.query if target.query else ""))
        answer = connection.getresponse()
        body = answer.read()
    finally:
        connection.close()
    if answer.status != 200:
        raise Failure("%s answered %d" % (url, answer.status))
    return body


def first_entry(playlist, base):
    for line in playlist.decode(errors="replace").splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            return urllib.parse.urljoin(base, line)
    raise Failure("no entry in the playlist %s" % base)


class FileClient(threading.Thread):
    """One app that logs in, waits for the others, then asks for its file; .elapsed or .error."""

    def __init__(self, port, source, kind, path, start):
        super().__init__(daemon=True)
        self.port = port
        self.source = source
        self.kind = kind
        self.path = path
        self.start_signal = start
        self.ready = threading.Event()  # logged in, or failed to
        self.elapsed = None
        self.error = None

    def run(self):
        try:
            try:
                client = logged_in(self.port, self.source)
            finally:
                self.ready.set()
            self.start_signal.wait()
            started = time.monotonic()
            if self.kind == "info":
                reply = client.session_command("/proc/info", "info", {"path": self.path})
                if reply.get("error"):
                    raise Failure("info: %s" % reply.get("error"))
            else:
                played = client.session_command("/proc/video", "play",
                                                {"path": self.path, "protocol": "httplive"})
                if played.get("error") or "url" not in played:
                    raise Failure("play: %r" % played.get("error"))
                variant = first_entry(fetch(played["url"], self.source), played["url"])
                segment = fetch(first_entry(fetch(variant, self.source), variant), self.source)
                if len(segment) < 188 or segment[0] != 0x47:
                    raise Failure("the first segment is no MPEG-TS")
            self.elapsed = time.monotonic() - started
            if self.kind == "hls":
                client.session_command("/proc/video", "close", {"path": self.path})
            client.close()
        except (Failure, plumeclient.PlumeError, OSError, http.client.HTTPException) as error:
            self.error = "%s: %s" % (self.source, error)


def run_file_attacks(port, attacks, clients_each):
    start = threading.Event()
    groups = []
    address = FILE_SOURCE_FIRST
    for kind, path in attacks:
        group = []
        for _ in range(clients_each):
            group.append(FileClient(port, "127.0.0.%d" % address, kind, path, start))
            address += 1
        groups.append((kind, path, group))
    for _, _, group in groups:
        for client in group:
            client.start()
    # Every client has logged in before the clock starts: the attack is the files alone.
    for _, _, group in groups:
        for client in group:
            client.ready.wait(120)
    start.set()
    for _, _, group in groups:
        for client in group:
            client.join()
    return groups


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--daemon", required=True, help="the PlumeDaemon program (Release)")
    parser.add_argument("--seconds", type=float, default=90.0, help="how long the attacks run")
    parser.add_argument("--attacks", default="slow-bodies,busy-streams")
    parser.add_argument("--info-file", action="append", default=[])
    parser.add_argument("--hls-file", action="append", default=[])
    parser.add_argument("--file-clients", type=int, default=3)
    parser.add_argument("--file-at", type=float, default=10.0)
    parser.add_argument("--body-interval", type=float, default=10.0,
                        help="seconds between the bytes of a slow body")
    parser.add_argument("--probe-interval", type=float, default=0.5)
    parser.add_argument("--startup", type=float, default=plumedaemon.START_SECONDS)
    args = parser.parse_args(argv)
    attacks = [name for name in args.attacks.split(",") if name and name != "none"]
    unknown = set(attacks) - {"slow-bodies", "busy-streams"}
    if unknown:
        parser.error("unknown attacks: %s" % ", ".join(sorted(unknown)))

    hostileclients.raise_descriptor_limit()
    with open("/proc/loadavg") as load:
        print("load before: %s" % load.read().strip())
    failed = False
    with tempfile.TemporaryDirectory(prefix="plume-hostile-") as root:
        root = Path(root)
        daemon = None
        slow = []
        streams = None
        prober = memory = None
        try:
            file_attacks = copy_media(root, args.info_file, args.hls_file)
            daemon = plumedaemon.start(args.daemon, root, args.startup)
            plumedaemon.share_folder(daemon.folder, "Music", "audio", root / "media" / "Music")
            plumedaemon.share_folder(daemon.folder, "Videos", "video", root / "media" / "Videos")
            request = stream_request(daemon.port) if "busy-streams" in attacks else None
            memory = hostileclients.MemoryWatch(daemon.process.pid)
            memory.sample()
            resident_at_start = memory.peak_rss
            memory.start()
            prober = hostileclients.Prober(daemon.port, PROBE_SOURCE, args.probe_interval)
            started = time.monotonic()
            if "slow-bodies" in attacks:
                half = SLOW_BODIES // 2
                slow = [hostileclients.SlowBodies(daemon.port, SLOW_BODY_SOURCES, half,
                                                  SLOW_BODY_PATH),
                        hostileclients.SlowBodies(daemon.port, SLOW_BODY_SOURCES,
                                                  SLOW_BODIES - half, SLOW_BODY_PATH,
                                                  chunked=True)]
                print("slow bodies: %d connections from %s to %s, a 1 MB body each (%d chunked),"
                      " a byte every %g s" % (SLOW_BODIES, ", ".join(SLOW_BODY_SOURCES),
                                              SLOW_BODY_PATH, SLOW_BODIES - half,
                                              args.body_interval))
            if request:
                streams = hostileclients.SilentStreams(daemon.port, STREAM_SOURCES, STREAMS,
                                                       request)
                print("busy streams: %d connections from %s, each asking 4 times pipelined for"
                      " the MP3 URL and reading nothing" % (STREAMS, ", ".join(STREAM_SOURCES)))
            prober.start()
            files_thread = None
            file_groups = []
            last_byte = time.monotonic()
            last_report = started
            while time.monotonic() - started < args.seconds:
                now = time.monotonic()
                if now - last_report >= REPORT_EVERY:
                    last_report = now
                    print("  at %3.0f s: slowest probe so far %.2f s, the daemon holds %d slow-body"
                          " and %d stream connections, VmRSS peak so far %.0f MB" % (
                              now - started, prober.slowest(),
                              hostileclients.daemon_connections(daemon.port, SLOW_BODY_SOURCES),
                              hostileclients.daemon_connections(daemon.port, STREAM_SOURCES),
                              memory.peak_rss))
                if now - last_byte >= args.body_interval:
                    last_byte = now
                    for attack in slow:
                        attack.tick()
                if streams:
                    streams.pump()
                if file_attacks and files_thread is None and now - started >= args.file_at:
                    files_thread = threading.Thread(
                        target=lambda: file_groups.extend(
                            run_file_attacks(daemon.port, file_attacks, args.file_clients)),
                        daemon=True)
                    files_thread.start()
                time.sleep(0.1)
            if files_thread is not None:
                files_thread.join()
            prober.stop()
            memory.stop()

            print("probes from %s every %g s over %.0f s: %d answered, slowest %.2f s"
                  % (PROBE_SOURCE, args.probe_interval, args.seconds, len(prober.latencies),
                     prober.slowest()))
            slow_probes = prober.slower_than(ANSWER_LIMIT)
            for at, latency in slow_probes:
                print("  probe at %.1f s took %.2f s" % (at, latency))
            for at, error in prober.errors:
                print("  probe at %.1f s failed: %s" % (at, error))
            failed = bool(slow_probes or prober.errors)
            if slow:
                answers = [answer for attack in slow for answer in attack.answers()]
                counted = {}
                for answer in answers:
                    key = answer.decode(errors="replace") or "(no answer yet)"
                    counted[key] = counted.get(key, 0) + 1
                print("slow bodies answered: %s; the daemon holds %d of them open at the end" % (
                    ", ".join("%s x%d" % item for item in sorted(counted.items())),
                    hostileclients.daemon_connections(daemon.port, SLOW_BODY_SOURCES)))
            if streams:
                print("busy streams: the daemon holds %d of them open at the end"
                      % hostileclients.daemon_connections(daemon.port, STREAM_SOURCES))
            for kind, path, group in file_groups:
                times = [client.elapsed for client in group if client.elapsed is not None]
                errors = [client.error for client in group if client.error]
                what = "/proc/info" if kind == "info" else "first HLS segment"
                print("%s of %s, %d at once: %s%s" % (
                    what, path, len(group), ", ".join("%.2f s" % t for t in sorted(times)),
                    "; failed: " + "; ".join(errors) if errors else ""))
                failed = failed or bool(errors)
            print("daemon memory: %.0f MB at the start, peak VmRSS sampled %.0f MB, VmHWM %.0f MB"
                  % (resident_at_start, memory.peak_rss, memory.hwm))
            log = daemon.output_path.read_text(encoding="utf-8", errors="replace")
            bounds = [line for line in log.splitlines()
                      if line.startswith("W net-loop:")
                      or any(mark in line for mark in BOUND_LOG_MARKS[1:])]
            print("daemon log lines of the bounds (%d):" % len(bounds))
            for line in bounds:
                print("  " + line)
            if daemon.process.poll() is not None:
                print("the daemon ended with %s" % daemon.process.returncode)
                failed = True
        except (Failure, plumedaemon.DaemonError, plumeclient.PlumeError, OSError) as error:
            print("FAIL: %s" % error)
            if daemon is not None:
                print("the daemon said:\n%s" % daemon.said())
            failed = True
        finally:
            if prober is not None and prober.is_alive():
                prober.stop()
            if memory is not None and memory.is_alive():
                memory.stop()
            for attack in slow:
                attack.close()
            if streams:
                streams.close()
            if daemon is not None:
                daemon.stop()
    with open("/proc/loadavg") as load:
        print("load after: %s" % load.read().strip())
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
