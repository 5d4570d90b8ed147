#!/usr/bin/env python3
"""Memory a running PlumeDaemon keeps after media sessions with subtitle sidecars, on 127.0.0.1.

    python3 bench/bench_sidecar_sessions.py --daemon build-release/PlumeDaemon [--sessions 10]
        [--kinds srt,smi,sub,rt,ass,idx] [--after 60] [--media DIR]

Run it by hand on a Release build (not part of the test suite), inside a network namespace of
its own (`unshare -n`, with lo up); it needs `ffmpeg` with libx264. Everything it makes lives in
a temporary folder removed at the end (or in DIR with --media, kept for later runs).

The media are the sidecars at their size limits of tests/proc/late_shapes.py, each beside its
own copy of a 30-second 320x180 clip: SubRip, SAMI, MicroDVD (".sub" text) and RealText of
16 MiB, ASS of 32 MiB, and a VobSub pair of 400 full-screen DVD sub-pictures. The sessions, one
after another, play the kinds in turn (--kinds, --sessions of them) over HTTP Live Streaming
with burn-in: master playlist, variant playlist, first segment, then "close". The first info
request of each file, which vets it, comes before the idle figure.

It prints the daemon's resident size when idle before the first session, after each session
once it settled, its peak over all sessions, and `--after` seconds after the last session (60
by default). The target is that last figure within 50 MiB of the idle one.

Exit 0 when the target is met, 1 otherwise.
"""

import argparse
import sys
import tempfile
import time
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "proc"))

import daemon_hostile_media as hostile  # noqa: E402
import daemonscript  # noqa: E402
from daemon_late_shapes import settled_resident  # noqa: E402
import late_shapes  # noqa: E402
import plumeclient  # noqa: E402
import plumedaemon  # noqa: E402
from daemonscript import expect, expect_ok  # noqa: E402

PATH_INFO = "/proc/info"
PATH_VIDEO = "/proc/video"
SHARE = "Videos"
TARGET_MIB = 50.0
# How long the resident size must hold still to count as settled.
SETTLE_S = 15.0


def play_first_segment(client, path):
    played = client.session_command(PATH_VIDEO, "play", {"path": path, "protocol": "httplive"})
    expect_ok(played, "play %s" % path)
    try:
        status, master = hostile.fetch(played["url"])
        expect(status == 200, "master playlist of %s: %d" % (path, status))
        variant = hostile.first_uri(master, played["url"])
        expect(variant, "no variant in %r" % master[:200])
        status, playlist = hostile.fetch(variant)
        expect(status == 200, "variant playlist of %s: %d" % (path, status))
        segment = hostile.first_uri(playlist, variant)
        expect(segment, "no segment in %r" % playlist[:300])
        status, body = hostile.fetch(urllib.parse.urljoin(variant, segment), 64 * 1024 * 1024)
        expect(status == 200 and body[:1] == b"\x47", "segment of %s: %d" % (path, status))
    finally:
        client.session_command(PATH_VIDEO, "close", {"path": path, "async": False})


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--sessions", type=int, default=10)
    parser.add_argument("--kinds", default=",".join(kind for kind, _, _ in late_shapes.SIDECARS))
    parser.add_argument("--after", type=int, default=60, help="seconds to wait after the last")
    parser.add_argument("--media", help="folder that keeps the files between runs")
    args = parser.parse_args(argv)
    kinds = [kind for kind in args.kinds.split(",") if kind]
    known = {kind for kind, _, _ in late_shapes.SIDECARS}
    expect(kinds and set(kinds) <= known, "kinds among %s" % ",".join(sorted(known)))

    with tempfile.TemporaryDirectory(prefix="bench-sidecars-") as root:
        root = Path(root)
        videos = Path(args.media) if args.media else root / "videos"
        if not (videos / "sidecar-idx.sub").exists():
            print("making the media ...")
            sys.stdout.flush()
            videos.mkdir(parents=True, exist_ok=True)
            late_shapes.main([str(videos), late_shapes.SIDECAR_NAME])

        daemon = plumedaemon.start(args.daemon, root)
        try:
            plumedaemon.share_folder(daemon.folder, SHARE, "video", videos)
            process = daemonscript.DaemonProcess(daemon.process.pid)
            client = hostile.logged_in(daemon)
            try:
                for kind in kinds:
                    expect_ok(client.session_command(
                        PATH_INFO, "info", {"path": "/%s/sidecar-%s.mp4" % (SHARE, kind)}),
                        "info %s" % kind)
                idle = settled_resident(process, SETTLE_S)
                process.reset_peak()
                print("idle %6.1f MiB" % idle)
                for number in range(args.sessions):
                    kind = kinds[number % len(kinds)]
                    started = time.monotonic()
                    play_first_segment(client, "/%s/sidecar-%s.mp4" % (SHARE, kind))
                    took = time.monotonic() - started
                    trail = []
                    for wait in (0, 3, 10, 20, 40):
                        time.sleep(max(0.0, wait - (time.monotonic() - started - took)))
                        trail.append("%.0f" % process.resident())
                    print("session %2d %-4s %5.1f s, then %s MiB" % (
                        number + 1, kind, took, " ".join(trail)))
                    sys.stdout.flush()
            finally:
                client.close()
            peak = process.peak()
            time.sleep(args.after)
            later = process.resident()
        except (daemonscript.Failure, plumedaemon.DaemonError, plumeclient.PlumeError) as exc:
            print("FAIL: %s\nthe daemon said:\n%s" % (exc, daemon.said()))
            return 1
        finally:
            daemon.stop()
    met = later - idle <= TARGET_MIB
    print("idle %.1f MiB, peak %.1f MiB, %d s after the last session %.1f MiB: %s" % (
        idle, peak, args.after, later, "ok" if met else "OVER TARGET"))
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
