#!/usr/bin/env python3
"""Hostile files in shared folders against a running PlumeDaemon: a SubRip 0.9 sidecar whose
one line is 2 MiB of digits, ASS scripts with "PlayResY: 2" and "PlayResY: 1" with font size
200, the ASS scripts of bench/make_hostile_ass.py (a Dialogue line of 2 MiB, the same of words,
40 lines of 50 KB at once, drawings of a 30000-unit and of a 10^8-unit square, of 200,000
points and at drawing scale 30), and a PNG of 20000 x 20000 pixels in a few hundred kilobytes.
Each video still streams as HTTP Live Streaming, its first segment comes not much later than that of the same video without
the hostile file, and the daemon's resident memory (VmRSS and VmHWM of /proc/PID/status) grows
by less than the bound; the picture is answered (refused) at once, also four at a time.

    python3 daemon_hostile_files.py --daemon PATH [--slack SECONDS]

The default slack is generous for a sanitizer build on a loaded machine; against a Release
build the printed numbers are the measurement (the clean video's time, each hostile file's
extra time and memory growth).

Exit 0 on success, 1 on failure.
"""

import os
import re
import struct
import sys
import time
import urllib.error
import urllib.request
import zlib
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))

import daemonscript  # noqa: E402
import plumeclient  # noqa: E402
import plumedaemon  # noqa: E402
from assscript import ass_script  # noqa: E402
from daemonscript import Failure, av_clip, expect, expect_ok, tool  # noqa: E402
import make_hostile_ass  # noqa: E402

PATH_VIDEO = "/proc/video"
PATH_IMAGE = "/proc/image"
PATH_INFO = "/proc/info"
CLIP_SECONDS = 10.0
# Growth of the daemon's resident memory allowed for one hostile file.
MEMORY_BOUND_MB = 200
# What a picture request may take, whatever the machine.
PICTURE_SECONDS = 30.0
LONG_LINE_BYTES = 2 * 1024 * 1024
BOMB_SIDE = 20000


def playres_ass(width, height, size):
    return ass_script(width, height, "Hello there, subtitles of a hostile size", size,
                      "0:00:09.00").encode()


HOSTILE_VIDEOS = [
    ("long-line", "txt", lambda: b"[00:00:00]\n" + b"7" * LONG_LINE_BYTES + b"\n[00:00:09]\n"),
    ("playres-2", "ass", lambda: playres_ass(3, 2, 20)),
    ("playres-1", "ass", lambda: playres_ass(1, 1, 200)),
] + [(name, "ass", lambda content=content: content)
     for name, content in make_hostile_ass.scripts()]


def png_chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def make_png_bomb(path, side):
    """A grey PNG of side x side black pixels: gigabytes decoded, a few hundred KB stored."""
    packer = zlib.compressobj(9)
    row = b"\0" * (side + 1)  # filter byte and the row
    rows = []
    for _ in range(side):
        rows.append(packer.compress(row))
    rows.append(packer.flush())
    header = struct.pack(">IIBBBBB", side, side, 8, 0, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header)
                     + png_chunk(b"IDAT", b"".join(rows)) + png_chunk(b"IEND", b""))


def make_small_png(path):
    code, _, err = tool(["ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "lavfi",
                         "-i", "testsrc2=size=320x200", "-frames:v", "1", str(path)])
    expect(code == 0, "ffmpeg could not make the picture: %s" % err.decode(errors="replace"))


def get(url, timeout=300):
    with urllib.request.urlopen(url, timeout=timeout) as answer:
        return answer.read()


def first_uri(playlist, base):
    for line in playlist.decode(errors="replace").splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            return urllib.request.urljoin(base, line)
    raise Failure("no entry in the playlist from %s" % base)


def first_segment(client, path):
    """Plays the path as HTTP Live Streaming; seconds until its first segment arrived."""
    started = time.monotonic()
    played = client.session_command(PATH_VIDEO, "play", {"path": path, "protocol": "httplive"})
    expect_ok(played, "play %s" % path)
    master = played["url"]
    variant = first_uri(get(master), master)
    segment = first_uri(get(variant), variant)
    body = get(segment)
    elapsed = time.monotonic() - started
    expect(len(body) > 188 and body[0] == 0x47, "the first segment of %s is no MPEG-TS" % path)
    return elapsed


def close(client, path):
    expect_ok(client.session_command(PATH_VIDEO, "close", {"path": path, "async": False}),
              "close %s" % path)


def picture_answer(url):
    try:
        with urllib.request.urlopen(url, timeout=PICTURE_SECONDS * 4) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def scenario(daemon, root, slack):
    media = root / "media"
    plumedaemon.share_folder(daemon.folder, "Videos", "video", media / "Videos")
    plumedaemon.share_folder(daemon.folder, "Pictures", "image", media / "Pictures")
    memory = daemonscript.DaemonProcess(daemon.process.pid)
    report = []
    with daemonscript.client(daemon, timeout=600) as client:
        expect_ok(client.hello(), "hello")
        expect_ok(client.login("", "", {"screen-width": 1280, "screen-height": 720}), "login")

        # The clean video twice: the first run also warms what every stream shares.
        first_segment(client, "/Videos/clean/clip.mp4")
        close(client, "/Videos/clean/clip.mp4")
        clean = first_segment(client, "/Videos/clean/clip.mp4")
        close(client, "/Videos/clean/clip.mp4")
        report.append("clean %.2f s" % clean)

        for name, _, _ in HOSTILE_VIDEOS:
            path = "/Videos/%s/clip.mp4" % name
            # Each copy is new to the daemon, which vets it once in a child process first, as
            # it did the clean one: what is measured here is the stream and its subtitles.
            expect_ok(client.session_command(PATH_INFO, "info", {"path": path}), "info " + path)
            before = memory.resident()
            memory.reset_peak()
            took = first_segment(client, path)
            peak = memory.peak()
            close(client, path)
            after = memory.resident()
            grew = peak - before
            report.append("%s %+.2f s, +%.0f MB peak, %+.0f MB after" % (
                name, took - clean, grew, after - before))
            expect(took <= clean + slack,
                   "%s: first segment after %.1f s, the clean video's after %.1f s"
                   % (name, took, clean))
            expect(grew < MEMORY_BOUND_MB, "%s: the daemon grew by %.0f MB" % (name, grew))
            expect(after - before < MEMORY_BOUND_MB,
                   "%s: the daemon kept %.0f MB after the session" % (name, after - before))

        # The picture bomb: refused like a file that is no picture, at once, also four at a
        # time; the ordinary picture beside it is still served.
        items = client.session_command(PATH_IMAGE, "prepare-items", {
            "path-list": ["/Pictures/small.png", "/Pictures/bomb.png"],
            "include-errors": True})
        expect_ok(items, "prepare-items")
        answered = items.get("items", [])
        expect(len(answered) == 2 and "url" in answered[0] and answered[1].get("error"),
               "picture items %r" % [sorted(item) for item in answered])
        small_url = answered[0]["url"]
        bomb_url = re.sub(r"small(\.[^/]*)$", r"bomb\1", small_url)
        expect(bomb_url != small_url, "no picture address to derive from %r" % small_url)
        before = memory.resident()
        memory.reset_peak()
        started = time.monotonic()
        with ThreadPoolExecutor(max_workers=4) as pool:
            answers = list(pool.map(picture_answer, [bomb_url] * 4))
        took = time.monotonic() - started
        grew = memory.peak() - before
        report.append("picture bomb x4 %.2f s, +%.0f MB peak" % (took, grew))
        expect(all(status == 415 for status, _ in answers),
               "the picture bomb answered %r" % [status for status, _ in answers])
        expect(took < PICTURE_SECONDS, "the picture bomb took %.1f s" % took)
        expect(grew < MEMORY_BOUND_MB, "the picture bomb grew the daemon by %.0f MB" % grew)
        status, body = picture_answer(small_url)
        expect(status == 200 and body[:3] == b"\xff\xd8\xff", "small.png answered %d" % status)
        expect_ok(client.logout(), "logout")
    return "; ".join(report)


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    # A sanitizer build keeps freed memory in quarantine, which would count as growth.
    options = os.environ.get("ASAN_OPTIONS", "")
    os.environ["ASAN_OPTIONS"] = (options + ":" if options else "") + "quarantine_size_mb=16"
    slack = 20.0
    if "--slack" in argv:
        at = argv.index("--slack")
        slack = float(argv[at + 1])
        del argv[at:at + 2]

    def prepare(root):
        videos = root / "media" / "Videos"
        pictures = root / "media" / "Pictures"
        pictures.mkdir(parents=True)
        av_clip(root / "clip.mp4", CLIP_SECONDS, (640, 360))
        clip = (root / "clip.mp4").read_bytes()
        for name, extension, content in [("clean", None, None)] + HOSTILE_VIDEOS:
            folder = videos / name
            folder.mkdir(parents=True)
            (folder / "clip.mp4").write_bytes(clip)
            if extension:
                (folder / ("clip." + extension)).write_bytes(content())
        make_small_png(pictures / "small.png")
        make_png_bomb(pictures / "bomb.png", BOMB_SIDE)
        expect(os.path.getsize(pictures / "bomb.png") < 1024 * 1024, "the PNG bomb is too big")

    return plumedaemon.run_scenario(
        "daemon-hostile-files", __doc__, argv, "plume-hostile-", prepare,
        lambda daemon, root: scenario(daemon, root, slack), (Failure, plumeclient.PlumeError))


if __name__ == "__main__":
    sys.exit(main())
