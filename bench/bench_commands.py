#!/usr/bin/env python3
"""Speed of the audio and image commands through a running PlumeDaemon on 127.0.0.1.

    python3 bench/bench_commands.py --daemon build-bench/PlumeDaemon \
        [--rounds 3] [--budget 900] [--anchor batch|each] [--tracks 10000]

(--rounds 0 times "lib" alone.)

Run it by hand on a Release build (not part of the test suite); it needs `ffmpeg` and
`dbus-send`. Everything it makes lives in a temporary folder removed at the end; it talks only
to loopback.

- "prepare-items" of 100 fresh 12 MP JPEGs (never asked before: a new folder of hard links each
  round), interleaved with the `ffmpeg` tool making the same thumbnails from the same files
  (A B A B ...). The thumbnail the daemon makes for an 800x480 screen is a 120x120 centre crop
  of the picture scaled to cover it, JPEG encoded; the matched tool command does the same
  decode + scale (area) + crop + JPEG encode:
    batch: one `ffmpeg` run over the 100 pictures as an image sequence (the default: like the
           daemon, one process doing all of them);
    each:  one `ffmpeg` run per picture (adds a process start per picture).
  Target: ours <= 1.5 x the tool's time.
- The cached repeat: the same "prepare-items" again right after. Target <= 50 ms.
- "lib": the audio play list over the whole music share, a tree of 10 000 tracks (one small
  MP3 hard-linked 100 x 100). Target <= 500 ms.

Times are wall clock of the whole request as the client sees it (loopback HTTP included).
Prints min/median/max per measure, the ratio and the load (uptime) before and after.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "proc"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))

import plumeclient  # noqa: E402
import plumedaemon  # noqa: E402
from auth_cycle import Failure, expect, expect_ok  # noqa: E402
from daemon_media_commands import share  # noqa: E402

PATH_AUDIO = "/proc/audio"
PATH_IMAGE = "/proc/image"
MUSIC = "Music"
PICTURES = "Pictures"
PICTURE_COUNT = 100
PICTURE_SIZE = "4000x3000"
# The client's screen; the daemon's automatic thumbnail is a square of a quarter of its height.
SCREEN = (800, 480)
THUMB_SIDE = SCREEN[1] // 4
# Tracks per folder of the music tree.
TRACKS_PER_FOLDER = 100
# Timed "lib" requests.
LIB_REPEATS = 5
TARGET_RATIO = 1.5
TARGET_CACHED_MS = 50.0
TARGET_LIB_MS = 500.0


def run(arguments, timeout=900):
    done = subprocess.run(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout)
    expect(done.returncode == 0, "%s failed: %s" % (arguments[0],
                                                  done.stderr.decode(errors="replace")[-2000:]))
    return done


def ffmpeg(arguments):
    return run(["ffmpeg", "-hide_banner", "-v", "error", "-y"] + arguments)


def load():
    return run(["uptime"]).stdout.decode().strip()


def make_pictures(pool):
    """100 different 12 MP JPEGs: successive frames of a moving test picture."""
    pool.mkdir(parents=True)
    ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=%s:rate=5" % PICTURE_SIZE,
            "-frames:v", str(PICTURE_COUNT), "-q:v", "2", str(pool / "pic%03d.jpg")])
    names = sorted(p.name for p in pool.glob("pic*.jpg"))
    expect(len(names) == PICTURE_COUNT, "made %d pictures" % len(names))
    return names


def link_round(pool, names, folder):
    """A fresh folder of the same pictures: new paths, so nothing cached."""
    folder.mkdir(parents=True)
    for name in names:
        os.link(pool / name, folder / name)


def make_music(root, count):
    one = root.parent / "one.mp3"
    ffmpeg(["-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "libmp3lame",
            "-b:a", "64k", str(one)])
    root.mkdir(parents=True)
    for index in range(count):
        folder = root / ("Artist %03d" % (index // TRACKS_PER_FOLDER)) / "Album"
        if index % TRACKS_PER_FOLDER == 0:
            folder.mkdir(parents=True)
        os.link(one, folder / ("%03d track.mp3" % (index % TRACKS_PER_FOLDER)))


def anchor_command(pool, names, out, mode):
    thumb = ("scale=%d:%d:force_original_aspect_ratio=increase:flags=area,crop=%d:%d"
             % (THUMB_SIDE, THUMB_SIDE, THUMB_SIDE, THUMB_SIDE))
    base = ["ffmpeg", "-hide_banner", "-v", "error", "-y"]
    if mode == "batch":
        return [base + ["-f", "image2", "-i", str(pool / "pic%03d.jpg"), "-vf", thumb,
                        "-q:v", "5", str(out / "t%03d.jpg")]]
    return [base + ["-i", str(pool / name), "-vf", thumb, "-frames:v", "1", "-q:v", "5",
                    str(out / ("t" + name))] for name in names]


def timed_anchor(pool, names, out, mode):
    for old in out.glob("*.jpg"):
        old.unlink()
    commands = anchor_command(pool, names, out, mode)
    start = time.perf_counter()
    for command in commands:
        run(command)
    seconds = time.perf_counter() - start
    made = len(list(out.glob("*.jpg")))
    expect(made == len(names), "the tool made %d thumbnails" % made)
    return seconds


def prepare(client, paths):
    start = time.perf_counter()
    reply = client.session_command(PATH_IMAGE, "prepare-items",
                                   {"path-list": paths, "include-errors": True})
    seconds = time.perf_counter() - start
    expect_ok(reply, "prepare-items")
    items = reply.get("items", [])
    expect(len(items) == len(paths), "%d items for %d paths" % (len(items), len(paths)))
    bad = [item for item in items if item.get("error") or not item.get("thumbnail")]
    expect(not bad, "items without a thumbnail: %r" % bad[:2])
    return seconds, items


def warm_up(client, pool, names, out):
    """The daemon's first picture and the tool's first start, outside the figures."""
    warm = ["/%s/warm/%s" % (PICTURES, names[0])]
    prepare(client, warm)
    timed_anchor(pool, names[:1], out, "each")
    _, items = prepare(client, warm)
    print("thumbnail %dx%d px (picture %dx%d)" % (THUMB_SIDE, THUMB_SIDE,
                                                items[0].get("width", 0),
                                                items[0].get("height", 0)))


def spread(values, scale=1.0, unit="s"):
    values = [v * scale for v in values]
    return "min %.3f  median %.3f  max %.3f %s (n=%d)" % (
        min(values), statistics.median(values), max(values), unit, len(values))


def bench(args, root):
    media = root / "media"
    pool = root / "pool"
    out = root / "anchor"
    out.mkdir()
    print("making %d pictures of %s and %d tracks ..." % (PICTURE_COUNT, PICTURE_SIZE,
                                                           args.tracks), flush=True)
    names = make_pictures(pool) if args.rounds else []
    for index in range(args.rounds):
        link_round(pool, names, media / PICTURES / ("round-%02d" % index))
    if names:
        link_round(pool, names[:1], media / PICTURES / "warm")
    else:
        (media / PICTURES).mkdir(parents=True)
    make_music(media / MUSIC, args.tracks)

    daemon = plumedaemon.start(args.daemon, str(root), args.startup)
    try:
        share(daemon.folder, PICTURES, "image", media / PICTURES)
        client = plumeclient.PlumeClient(daemon.port, plumeclient.load_config_key(),
                                         timeout=600)
        expect_ok(client.hello(), "hello")
        expect_ok(client.login("", "", {"screen-width": SCREEN[0],
                                        "screen-height": SCREEN[1]}), "login")

        if names:
            warm_up(client, pool, names, out)
        print("load before: %s" % load(), flush=True)
        ours, tool, cached, empty = [], [], [], []
        deadline = time.monotonic() + args.budget
        for index in range(args.rounds):
            if index and time.monotonic() > deadline:
                print("time budget spent after %d rounds" % index)
                break
            paths = ["/%s/round-%02d/%s" % (PICTURES, index, name) for name in names]
            seconds, _ = prepare(client, paths)
            ours.append(seconds)
            again, _ = prepare(client, paths)
            cached.append(again)
            empty.append(prepare(client, [])[0])
            # The daemon drops a connection left idle while the tool runs; the session stays.
            client.close()
            tool.append(timed_anchor(pool, names, out, args.anchor))
            print("round %d: ours %.3f s, cached %.1f ms, ffmpeg (%s) %.3f s, ratio %.2f"
                  % (index, seconds, again * 1000, args.anchor, tool[-1], seconds / tool[-1]),
                  flush=True)

        # The music share only now, so that nothing it sets off runs during the pictures.
        share(daemon.folder, MUSIC, "audio", media / MUSIC)
        middle = args.tracks // 2
        track = "/%s/Artist %03d/Album/%03d track.mp3" % (
            MUSIC, middle // TRACKS_PER_FOLDER, middle % TRACKS_PER_FOLDER)
        lib, full = [], []
        for _ in range(LIB_REPEATS):
            # "lib" from a track answers with the list of its whole share (the one music share
            # here) before the whole tree is listed: the track's folder first, the rest in the
            # background. `full` is how long until stepping sees all tracks.
            start = time.perf_counter()
            reply = client.session_command(PATH_AUDIO, "play", {"path": track,
                                                                "position": "lib"})
            lib.append(time.perf_counter() - start)
            expect_ok(reply, "lib")
            expect(reply.get("path") == track, "lib answered %r" % reply.get("path"))
            while reply.get("audio-count") != args.tracks:
                expect(time.perf_counter() - start < 60, "lib never counted %d tracks: %r"
                       % (args.tracks, reply.get("audio-count")))
                time.sleep(0.01)
                reply = client.session_command(PATH_AUDIO, "play", {
                    "path": track, "position": "next", "scope": "all"})
                expect_ok(reply, "next")
                track = reply["path"]
            full.append(time.perf_counter() - start)
        print("load after: %s" % load())
        client.close()
    finally:
        daemon.stop()

    print()
    if ours:
        report_pictures(args, ours, tool, cached, empty)
    print("lib over %d tracks from a track: first %.1f ms; %s (target <= %.0f ms) %s"
          % (args.tracks, lib[0] * 1000, spread(lib, 1000, "ms"), TARGET_LIB_MS,
             "MET" if max(lib) * 1000 <= TARGET_LIB_MS else "MISSED"))
    print("until stepping sees all %d tracks: %s" % (args.tracks, spread(full, 1000, "ms")))
    return 0


def report_pictures(args, ours, tool, cached, empty):
    ratios = [a / b for a, b in zip(ours, tool)]
    median_ratio = statistics.median(ours) / statistics.median(tool)
    print("prepare-items, %d fresh pictures: %s" % (PICTURE_COUNT, spread(ours)))
    print("ffmpeg (%s):                     %s" % (args.anchor, spread(tool)))
    print("ratio per round: %s; of the medians %.2f (target <= %.1f) %s"
          % (" ".join("%.2f" % r for r in ratios), median_ratio, TARGET_RATIO,
             "MET" if median_ratio <= TARGET_RATIO else "MISSED"))
    print("cached repeat: %s (target <= %.0f ms) %s"
          % (spread(cached, 1000, "ms"), TARGET_CACHED_MS,
             "MET" if statistics.median(cached) * 1000 <= TARGET_CACHED_MS else "MISSED"))
    print("  an empty prepare-items (the round trip alone): %s" % spread(empty, 1000, "ms"))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--daemon", required=True, help="the PlumeDaemon program (Release)")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds")
    parser.add_argument("--budget", type=float, default=900.0,
                        help="seconds after which no further round starts")
    parser.add_argument("--anchor", choices=("batch", "each"), default="batch")
    parser.add_argument("--tracks", type=int, default=10000)
    parser.add_argument("--startup", type=float, default=30.0)
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="plume-bench-") as root:
        try:
            return bench(args, Path(root))
        except (Failure, plumedaemon.DaemonError, plumeclient.PlumeError, OSError,
                subprocess.TimeoutExpired) as exc:
            print("FAIL bench-commands: %s" % exc)
            return 1


if __name__ == "__main__":
    sys.exit(main())
