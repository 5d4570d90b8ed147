#!/usr/bin/env python3
"""Times the control link and SIGTERM as a user sees them, on a daemon pinned to two cores kept
busy by other work.

    python3 bench_stop.py --daemon PATH lapse [--sessions 40] [--size 1920x1080] [--busy 4]
    python3 bench_stop.py --daemon PATH players [--players 9] [--size 1920x1080] [--busy 0]

"lapse": a test build's daemon (PLUME_TEST_SESSION_LAPSE) lets that many abandoned HTTP live
sessions lapse; control calls (listBindings) are timed while they are open and while they
lapse, then SIGTERM at that moment. "players": that many ffmpeg players play HTTP live streams
in real time, then SIGTERM. Prints each figure: the calls' answers, the time from SIGTERM to the
process's end (waitpid), and what the daemon's last line said.
Run it inside "unshare -n" with lo up, as the tests.
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))

import daemonscript  # noqa: E402
import plumeclient  # noqa: E402
import plumedaemon  # noqa: E402
from daemonscript import av_clip, expect, expect_ok, wait_for  # noqa: E402

CLIP = "clip.mp4"
CORES = "0,1"
LAPSED = "remove expired session"


def control_call(daemon):
    address = "unix:path=" + plumedaemon.dbus_address_value(
        str(daemon.folder / "run" / "control"))
    began = time.monotonic()
    done = subprocess.run(["dbus-send", "--peer=" + address, "--print-reply",
                           "--reply-timeout=60000", "/files", "taro.FileRegistry.listBindings"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    took = time.monotonic() - began
    return took if done.returncode == 0 else -took


def start_stream(daemon):
    with daemonscript.client(daemon) as client:
        expect_ok(client.hello(), "hello")
        expect_ok(client.login("", ""), "login")
        try:
            played = client.session_command("/proc/video", "play",
                                            {"path": "/Videos/" + CLIP, "protocol": "httplive"})
        except plumeclient.ProtocolError as refused:
            if "err.busy" in str(refused):
                return None  # the streams' memory budget is full; the session stays
            raise
        expect_ok(played, "play")
        return played["url"]


def abandon(daemon, started):
    url = start_stream(daemon)
    if not url:
        return
    started.append(url)
    playlist = urllib.request.urlopen(url, timeout=300).read().decode()
    segment = next(line for line in playlist.splitlines() if line and not line.startswith("#"))
    urllib.request.urlopen(urllib.parse.urljoin(url, segment), timeout=300).read()


def sigterm(daemon):
    daemon.process.send_signal(signal.SIGTERM)
    sent = time.monotonic()
    daemon.process.wait(120)
    took = time.monotonic() - sent
    last = [line for line in daemon.said().splitlines() if "ended the process" in line]
    return took, (last[-1] if last else "(no forced end)"), daemon.process.returncode


def lapse(daemon, args):
    started = []
    threads = [threading.Thread(target=abandon, args=(daemon, started))
               for _ in range(args.sessions)]
    began = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print("%d sessions, %d streams started, in %.1f s"
          % (args.sessions, len(started), time.monotonic() - began))
    print("control call while open: %.2f s" % control_call(daemon))
    wait_for(lambda: daemon.output_path.read_text(errors="replace").count(LAPSED),
             lambda count: count >= 1, 600, "the first lapse")
    print("control call while lapsing: %.2f s (%d lapsed)" % (
        control_call(daemon), daemon.output_path.read_text(errors="replace").count(LAPSED)))
    took, line, code = sigterm(daemon)
    print("SIGTERM while lapsing (%d lapsed): ended in %.2f s, exit %s; %s" % (
        daemon.output_path.read_text(errors="replace").count(LAPSED), took, code, line))


def players(daemon, args):
    urls = [url for url in (start_stream(daemon) for _ in range(args.players)) if url]
    playing = [subprocess.Popen(["ffmpeg", "-v", "quiet", "-re", "-i", url, "-f", "null", "-"])
               for url in urls]
    time.sleep(args.play)
    alive = sum(1 for p in playing if p.poll() is None)
    print("control call while %d play: %.2f s" % (alive, control_call(daemon)))
    took, line, code = sigterm(daemon)
    print("SIGTERM with %d players: ended in %.2f s, exit %s; %s" % (alive, took, code, line))
    for player in playing:
        player.kill()
        player.wait()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--size", default="1920x1080")
    parser.add_argument("--seconds", type=int, default=120)
    parser.add_argument("--busy", type=int, default=4, help="busy loops on the two cores")
    sub = parser.add_subparsers(dest="mode", required=True)
    one = sub.add_parser("lapse")
    one.add_argument("--sessions", type=int, default=40)
    one.add_argument("--lapse", type=int, default=20)
    two = sub.add_parser("players")
    two.add_argument("--players", type=int, default=9)
    two.add_argument("--play", type=float, default=20.0)
    args = parser.parse_args(argv)
    os.environ["PLUME_TEST_SESSION_LAPSE"] = str(getattr(args, "lapse", 0))
    busy = [subprocess.Popen(["taskset", "-c", CORES, "sh", "-c", "while :; do :; done"])
            for _ in range(args.busy)]
    try:
        with tempfile.TemporaryDirectory(prefix="plume-stopbench-") as root:
            root = Path(root)
            media = root / "media"
            media.mkdir()
            size = tuple(int(part) for part in args.size.split("x"))
            av_clip(media / CLIP, args.seconds, size=size)
            pinned = root / "pinned.sh"
            pinned.write_text('#!/bin/sh\nexec taskset -c %s "%s" "$@"\n'
                              % (CORES, os.path.abspath(args.daemon)))
            pinned.chmod(0o755)
            daemon = plumedaemon.start(str(pinned), root, platform=None)
            try:
                plumedaemon.share_folder(daemon.folder, "Videos", "video", media)
                (lapse if args.mode == "lapse" else players)(daemon, args)
            finally:
                daemon.stop()
    finally:
        for loop in busy:
            loop.kill()
            loop.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
