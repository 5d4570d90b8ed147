#!/usr/bin/env python3
"""What the vetting of new media files costs and refuses, through a running PlumeDaemon on
127.0.0.1, as a user meets it.

    python3 bench/bench_vetting.py --daemon build-release/PlumeDaemon [--sessions 8] [--songs 20]

Run it by hand on a Release build in a private network namespace (not part of the test suite);
it needs `ffmpeg`. Everything it makes lives in a temporary folder removed at the end.

1. --sessions N clients (default 8) play a 1080p film over HTTP Live Streaming, fetching every
   segment as it is made; meanwhile a new 30 s 1080p MP4 is asked for ("info"). Printed: the
   daemon's resident size, the answer, and the vetting child's own peak and times (the daemon's
   log at the verbose level).
2. After that, --songs N new songs (default 20) are asked for one by one: how many passed, and
   their children's peaks.
3. Fifty-five "info" requests of a FIFO named like a film at once, while another address asks
   for "GET /" and a vetted file's information: each one's time.
4. A 720p MP4 that passed, replaced by an MP4 of eight tracks of 6.9 M samples each padded to
   the same size, its modification time put back: "info" and "play" answered, and the daemon's
   peak memory growth.
5. Eight Matroska files with a million cue points in falling time asked for at once: how many
   children ran at once at most, and the address space each was given (from /proc).

Prints one line per measure.
"""

import argparse
import os
import re
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from urllib.parse import urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "proc"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))

import daemon_hostile_media as hostile  # noqa: E402
import daemonscript  # noqa: E402
import hostile_shapes  # noqa: E402
import plumeclient  # noqa: E402
import plumedaemon  # noqa: E402
from daemonscript import expect  # noqa: E402

PATH_INFO = "/proc/info"
PATH_VIDEO = "/proc/video"
VERBOSE = 1
FILM_SECONDS = 600
NEW_SECONDS = 30
FIFO_REQUESTS = 55
SLOW_FILES = 8


def set_log_level(daemon, level):
    address = "unix:path=" + plumedaemon.dbus_address_value(
        str(Path(daemon.folder) / "run" / "control"))
    code, out, err = plumedaemon.tool([
        "dbus-send", "--peer=" + address, "--print-reply", "/log", "taro.ServerLog.setLogLevel",
        "int32:%d" % level], timeout=30)
    expect(code == 0, "setLogLevel: %r %r" % (out, err))


def said(daemon):
    """The daemon's log records, verbose ones too (its console shows warnings only)."""
    address = "unix:path=" + plumedaemon.dbus_address_value(
        str(Path(daemon.folder) / "run" / "control"))
    code, out, err = plumedaemon.tool([
        "dbus-send", "--peer=" + address, "--print-reply", "/log", "taro.ServerLog.getLog",
        "uint32:0", "int32:-1"], timeout=60)
    expect(code == 0, "getLog: %r" % err)
    text = out.decode(errors="replace")
    found = re.search(r"array of bytes \[(.*?)\]", text, re.S)
    if found:
        data = bytes(int(value, 16) for value in found.group(1).split())
    else:
        quoted = re.search(r'array of bytes "(.*)"', text, re.S)
        data = quoted.group(1).encode() if quoted else b""
    return data.replace(b"\x1e", b"\n").decode(errors="replace")


def child_figures(text, name):
    """(verdict, wall s, CPU s, MB) of the last vetting of `name` in the log."""
    found = re.findall(r"/%s' (passed|refused): (?:.*\()?([\d.]+) s, ([\d.]+) s of CPU, "
                       r"(\d+) MB resident" % re.escape(name), text)
    return found[-1] if found else None


def logged_in(daemon, source=None):
    client = plumeclient.PlumeClient(daemon.port, plumeclient.load_config_key(), timeout=600,
                                     source=source)
    daemonscript.expect_ok(client.hello(), "hello")
    daemonscript.expect_ok(client.login("", "", {"screen-width": 1920, "screen-height": 1080}),
                           "login")
    return client


class Player(threading.Thread):
    """Plays the film over HTTP Live Streaming, every segment of its first variant in order."""

    def __init__(self, daemon, path):
        super().__init__(daemon=True)
        self.daemon_ = daemon
        self.path = path
        self.halt = threading.Event()
        self.segments = 0

    def run(self):
        with logged_in(self.daemon_) as client:
            reply = client.session_command(PATH_VIDEO, "play", {
                "path": self.path, "protocol": "httplive", "bandwidth": 4000000})
            status, master = hostile.fetch(reply["url"])
            variant = hostile.first_uri(master, reply["url"])
            fetched = set()
            while not self.halt.is_set():
                status, playlist = hostile.fetch(variant)
                uris = [line.strip() for line in playlist.decode().splitlines()
                        if line.strip() and not line.startswith("#")]
                for uri in uris:
                    if uri in fetched or self.halt.is_set():
                        continue
                    hostile.fetch(urlsplit(variant)._replace(path=os.path.join(
                        os.path.dirname(urlsplit(variant).path), uri)).geturl())
                    fetched.add(uri)
                    self.segments += 1
                self.halt.wait(0.5)
            client.session_command(PATH_VIDEO, "close", {"path": self.path, "async": False})


def sessions_then_new_file(daemon, count):
    process = daemonscript.DaemonProcess(daemon.process.pid)
    players = [Player(daemon, "/Videos/film.mp4") for _ in range(count)]
    for player in players:
        player.start()
    daemonscript.wait_for(lambda: min(player.segments for player in players),
                          lambda least: least >= 3, 600, "every player's third segment")
    resident = process.resident()
    with logged_in(daemon) as client:
        started = time.monotonic()
        reply = client.session_command(PATH_INFO, "info", {"path": "/Videos/new1080.mp4"})
        took = time.monotonic() - started
    for player in players:
        player.halt.set()
    for player in players:
        player.join(120)
    return ["%d sessions playing, daemon %.0f MB resident: new 30 s 1080p MP4 answered %s in "
            "%.2f s; its child %s" % (count, resident, reply.get("error") or "with its "
                                      "information", took,
                                      child_figures(said(daemon), "new1080.mp4"))]


def songs_after_a_film(daemon, count):
    process = daemonscript.DaemonProcess(daemon.process.pid)
    passed = 0
    peaks = []
    with logged_in(daemon) as client:
        for number in range(count):
            name = "song%02d.mp3" % number
            reply = client.session_command(PATH_INFO, "info", {"path": "/Music/" + name})
            passed += 0 if reply.get("error") else 1
            figures = child_figures(said(daemon), name)
            if figures:
                peaks.append(int(figures[3]))
    return ["after the film (daemon %.0f MB, peak %.0f MB): %d of %d new songs passed, their "
            "children's peaks %s..%s MB" % (process.resident(), process.peak(), passed, count,
                                            min(peaks or [0]), max(peaks or [0]))]


def fifo_flood(daemon):
    times = []
    lock = threading.Lock()

    def ask(_):
        with logged_in(daemon) as client:
            started = time.monotonic()
            reply = client.session_command(PATH_INFO, "info", {"path": "/Videos/fifo.mp4"})
            with lock:
                times.append(time.monotonic() - started)
            return reply.get("error")

    other = []

    def elsewhere():
        with logged_in(daemon, hostile.PROBE_SOURCE) as client:
            started = time.monotonic()
            client.post("/", method="GET")
            other.append(time.monotonic() - started)
            started = time.monotonic()
            client.session_command(PATH_INFO, "info", {"path": "/Videos/new1080.mp4"})
            other.append(time.monotonic() - started)

    prober = threading.Thread(target=elsewhere)
    with ThreadPoolExecutor(max_workers=FIFO_REQUESTS) as pool:
        futures = [pool.submit(ask, number) for number in range(FIFO_REQUESTS)]
        prober.start()
        errors = [future.result() for future in futures]
    prober.join(600)
    return ["%d info of a FIFO at once: %s, slowest %.2f s; from another address GET / %.2f s, "
            "info of a vetted file %.2f s" % (FIFO_REQUESTS, sorted(set(errors)), max(times),
                                               other[0], other[1])]


def replaced(daemon, root):
    process = daemonscript.DaemonProcess(daemon.process.pid)
    path = root / "videos" / "replaced.mp4"
    with logged_in(daemon) as client:
        first = client.session_command(PATH_INFO, "info", {
            "path": "/Videos/replaced.mp4", "image-width": 160, "image-height": 120})
        before = path.stat()
        shape = (root / "work" / "sample-counts.mp4").read_bytes()
        expect(len(shape) <= before.st_size, "the shape is larger than the file it replaces")
        path.write_bytes(shape + b"\0" * (before.st_size - len(shape)))
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
        resident = process.resident()
        process.reset_peak()
        started = time.monotonic()
        info = client.session_command(PATH_INFO, "info", {
            "path": "/Videos/replaced.mp4", "image-width": 160, "image-height": 120})
        play = client.session_command(PATH_VIDEO, "play", {"path": "/Videos/replaced.mp4",
                                                            "protocol": "httplive"})
        took = time.monotonic() - started
        grew = process.peak() - resident
    return ["a %d MB MP4 that passed (%s), replaced by 6.9 M samples of the same size and time: "
            "info %s, play %s within %.1f s, the daemon grew by %.0f MB; its child %s"
            % (before.st_size // 1000000, first.get("error") or "answered", info.get("error"),
               play.get("error"), took, grew, child_figures(said(daemon), "replaced.mp4"))]


def children_at_once(daemon):
    seen = {"most": 0, "limits": set()}
    halt = threading.Event()

    def watch():
        while not halt.is_set():
            children = hostile.vetting_children(daemon.process.pid)
            seen["most"] = max(seen["most"], len(children))
            for pid in children:
                try:
                    limits = Path("/proc/%d/limits" % pid).read_text()
                except OSError:
                    continue
                found = re.search(r"Max address space\s+(\d+|unlimited)", limits)
                if found:
                    seen["limits"].add(found.group(1))
            time.sleep(0.05)

    watcher = threading.Thread(target=watch)
    watcher.start()

    # Each from an address of its own: one client may have only a few files in vetting at once.
    def ask(number):
        with logged_in(daemon, source="127.0.0.%d" % (20 + number)) as client:
            return client.session_command(PATH_INFO, "info",
                                          {"path": "/Videos/cues%d.mkv" % number}).get("error")

    try:
        with ThreadPoolExecutor(max_workers=SLOW_FILES) as pool:
            errors = list(pool.map(ask, range(SLOW_FILES)))
    finally:
        halt.set()
        watcher.join()
    limits = sorted("%d MiB" % (int(value) // (1024 * 1024)) if value.isdigit() else value
                    for value in seen["limits"])
    return ["%d slow files at once: %s; at most %d children at once, each given %s of address "
            "space" % (SLOW_FILES, sorted(set(errors), key=str), seen["most"], limits)]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--sessions", type=int, default=8)
    parser.add_argument("--songs", type=int, default=20)
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="plume-bench-vetting-") as name:
        root = Path(name)
        videos, music, work = root / "videos", root / "music", root / "work"
        for folder in (videos, music, work):
            folder.mkdir()
        daemonscript.av_clip(videos / "film.mp4", FILM_SECONDS, size=(1920, 1080))
        daemonscript.av_clip(videos / "new1080.mp4", NEW_SECONDS, size=(1920, 1080))
        daemonscript.av_clip(videos / "replaced.mp4", 120, size=(1280, 720))
        daemonscript.ffmpeg(["-f", "lavfi", "-i", "sine=frequency=440:duration=240",
                             "-c:a", "libmp3lame", "-b:a", "192k"], work / "song.mp3")
        for number in range(args.songs):
            (music / ("song%02d.mp3" % number)).write_bytes((work / "song.mp3").read_bytes())
        os.mkfifo(videos / "fifo.mp4")
        hostile_shapes.main([str(work), "sample-counts.mp4", "falling-cues.mkv"])
        for number in range(SLOW_FILES):
            os.link(work / "falling-cues.mkv", videos / ("cues%d.mkv" % number))
        daemon = plumedaemon.start(args.daemon, name)
        try:
            plumedaemon.share_folder(daemon.folder, "Videos", "video", videos)
            plumedaemon.share_folder(daemon.folder, "Music", "audio", music)
            set_log_level(daemon, VERBOSE)
            for line in (sessions_then_new_file(daemon, args.sessions)
                         + songs_after_a_film(daemon, args.songs) + fifo_flood(daemon)
                         + replaced(daemon, root) + children_at_once(daemon)):
                print(line, flush=True)
        finally:
            daemon.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
