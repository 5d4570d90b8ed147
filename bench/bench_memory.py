#!/usr/bin/env python3
"""Memory a running PlumeDaemon keeps after "info" requests, on 127.0.0.1.

    python3 bench/bench_memory.py --daemon build-release/PlumeDaemon [--after 60] [--quick]
        [--media DIR] [--at-once]

Run it by hand on a Release build (not part of the test suite), inside a network namespace of
its own (`unshare -n`, with lo up); it needs `ffmpeg` with libx264 and libx265, and
`dbus-send`. Everything it makes lives in a temporary folder removed at the end.

Media made at run time with the `ffmpeg` tool:
- "fonts": a minute of 640x360 H.264 and AAC in Matroska with twenty attached fonts of 2 MiB
  and one ASS track, asked for six times;
- the table of ordinary files, each asked for twice: a 30-minute MP4 whose index is
  at its end, the fonts Matroska, a 5-minute MPEG-TS, a second of 4K HEVC, an MP3 and a
  FLAC, each with a cover of about 10 MB.

Each request is "info" with the picture kind "preview", which probes the file every time
(the default kind answers from the metadata cache after the first time), on a connection and
a session of its own, one after the other; with --at-once all of a set at once (a refusal
counts as an answer then, and the count of refusals is printed). For each set it
prints the daemon's resident memory when idle before, its peak during the requests, right
after the last answer, and `--after` seconds later (60 by default); the target is that last
figure within 50 MiB of the idle one. --quick makes shorter files; --media keeps the files in
DIR (made there when missing) for later runs.

Exit 0 when every set meets the target, 1 otherwise.
"""

import argparse
import os
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))

import daemonscript  # noqa: E402
import plumeclient  # noqa: E402
import plumedaemon  # noqa: E402
from daemonscript import expect, expect_ok  # noqa: E402

PATH_INFO = "/proc/info"
SHARE = "Videos"
MUSIC = "Music"
FONT_COUNT = 20
FONT_BYTES = 2 * 1024 * 1024
FONTS_REQUESTS = 6
TABLE_REQUESTS = 2
TARGET_MIB = 50.0
# Making the 4K and long files takes minutes on a busy machine.
MAKE_TIMEOUT_S = 3600


def ffmpeg(arguments, path, what):
    code, _, err = plumedaemon.tool(["ffmpeg", "-hide_banner", "-v", "error", "-y"]
                                    + list(arguments) + [str(path)], timeout=MAKE_TIMEOUT_S)
    expect(code == 0, "ffmpeg could not make %s: %s" % (what, err.decode(errors="replace")))


def make_fonts_mkv(folder, seconds):
    fonts = folder / "fonts"
    fonts.mkdir(exist_ok=True)
    attach = []
    for i in range(FONT_COUNT):
        font = fonts / ("font%02d.ttf" % i)
        font.write_bytes(os.urandom(FONT_BYTES))
        attach += ["-attach", str(font), "-metadata:s:t:%d" % i,
                   "mimetype=application/x-truetype-font"]
    script = folder / "lines.ass"
    events = "".join("Dialogue: 0,0:00:%02d.00,0:00:%02d.50,Default,,0,0,0,,line %d\n"
                     % (s, s, s) for s in range(0, min(int(seconds), 59)))
    script.write_text("[Script Info]\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 360\n\n"
                      "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, "
                      "SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, "
                      "StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, "
                      "Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
                      "Style: Default,DejaVu Sans,28,&H00FFFFFF,&H000000FF,&H00000000,"
                      "&H00000000,0,0,0,0,100,100,0,0,1,2,0,2,10,10,10,1\n\n"
                      "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, "
                      "MarginV, Effect, Text\n" + events, encoding="utf-8")
    path = folder / "fonts.mkv"
    ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=%g" % seconds,
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=%g" % seconds,
            "-i", str(script), "-map", "0", "-map", "1", "-map", "2"] + attach
           + ["-c:v", "libx264", "-preset", "ultrafast", "-b:v", "700k", "-pix_fmt", "yuv420p",
              "-c:a", "aac", "-b:a", "128k", "-c:s", "ass", "-shortest"], path, "the fonts MKV")
    return path


def make_cover(folder):
    """A JPEG of about 10 MB: noise compresses poorly."""
    path = folder / "cover.jpg"
    ffmpeg(["-f", "lavfi", "-i", "color=gray:size=2900x2200,noise=alls=100:allf=t",
            "-frames:v", "1", "-q:v", "1", "-pix_fmt", "yuvj444p"], path, "the cover")
    return path


def make_table(videos, music, quick):
    long_seconds = 120 if quick else 1800
    ts_seconds = 60 if quick else 300
    ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=%d" % long_seconds,
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=%d" % long_seconds,
            "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
            "-c:a", "aac", "-b:a", "64k", "-shortest"], videos / "long.mp4", "the long MP4")
    ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=%d" % ts_seconds,
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=%d" % ts_seconds,
            "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
            "-c:a", "aac", "-b:a", "128k", "-shortest", "-f", "mpegts"], videos / "clip.ts",
           "the TS")
    ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=25:duration=1",
            "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error",
            "-pix_fmt", "yuv420p", "-tag:v", "hvc1"], videos / "uhd.mp4", "the 4K HEVC")
    cover = make_cover(music)
    for name, codec in (("song.mp3", ["-c:a", "libmp3lame", "-id3v2_version", "3"]),
                        ("song.flac", ["-c:a", "flac"])):
        ffmpeg(["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=30",
                "-i", str(cover), "-map", "0", "-map", "1"] + codec
               + ["-c:v", "copy", "-disposition:v", "attached_pic",
                  "-metadata:s:v", "title=Album cover", "-metadata:s:v", "comment=Cover (front)"],
               music / name, "the song with a cover")
    cover.unlink()


def logged_in(daemon):
    client = plumeclient.PlumeClient(daemon.port, plumeclient.load_config_key(), timeout=600)
    expect_ok(client.hello(), "hello")
    expect_ok(client.login("", "", {"screen-width": 1280, "screen-height": 720}), "login")
    return client


def info(daemon, path, refusable):
    """Asks for a file's information; False when it was refused and may be."""
    client = logged_in(daemon)
    try:
        reply = client.session_command(PATH_INFO, "info", {"path": path, "image-type": "preview"})
        expect(isinstance(reply, dict), "info %s: no answer" % path)
        expect(refusable or not reply.get("error"), "info %s: %r" % (path, reply.get("error")))
        return not reply.get("error")
    finally:
        client.close()


def measure(daemon, process, label, paths, after, at_once):
    # Idle: what the daemon holds once earlier work has settled.
    time.sleep(5)
    idle = process.resident()
    process.reset_peak()
    if at_once:
        with ThreadPoolExecutor(max_workers=len(paths)) as pool:
            answered = [done.result() for done in
                        [pool.submit(info, daemon, path, True) for path in paths]]
    else:
        answered = [info(daemon, path, False) for path in paths]
    right_after = process.resident()
    peak = process.peak()
    time.sleep(after)
    later = process.resident()
    met = later - idle <= TARGET_MIB
    refused = answered.count(False)
    print("%-30s idle %6.1f MiB  peak %6.1f MiB  after %6.1f MiB  %d s later %6.1f MiB  %s%s"
          % (label, idle, peak, right_after, after, later, "ok" if met else "OVER TARGET",
             "  (%d of %d refused)" % (refused, len(answered)) if refused else ""))
    sys.stdout.flush()
    return met


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--after", type=int, default=60, help="seconds to wait after the work")
    parser.add_argument("--quick", action="store_true", help="shorter files")
    parser.add_argument("--media", help="folder that keeps the files between runs")
    parser.add_argument("--at-once", action="store_true", help="the requests of a set at once")
    args = parser.parse_args(argv)

    with tempfile.TemporaryDirectory(prefix="bench-memory-") as root:
        root = Path(root)
        media = Path(args.media) if args.media else root / "media"
        videos = media / "videos"
        music = media / "music"
        table = ["/%s/long.mp4" % SHARE, "/%s/fonts.mkv" % SHARE, "/%s/clip.ts" % SHARE,
                 "/%s/uhd.mp4" % SHARE, "/%s/song.mp3" % MUSIC, "/%s/song.flac" % MUSIC]
        if not (music / "song.flac").exists():
            print("making the media ...")
            sys.stdout.flush()
            for folder in (videos, music):
                folder.mkdir(parents=True, exist_ok=True)
            fonts = make_fonts_mkv(media, 60)
            fonts.rename(videos / "fonts.mkv")
            make_table(videos, music, args.quick)

        daemon = plumedaemon.start(args.daemon, root)
        try:
            plumedaemon.share_folder(daemon.folder, SHARE, "video", videos)
            plumedaemon.share_folder(daemon.folder, MUSIC, "audio", music)
            process = daemonscript.DaemonProcess(daemon.process.pid)
            results = [
                measure(daemon, process, "six infos of the fonts MKV",
                        ["/%s/fonts.mkv" % SHARE] * FONTS_REQUESTS, args.after, args.at_once),
                measure(daemon, process, "the table of ordinary files",
                        [path for path in table for _ in range(TABLE_REQUESTS)], args.after,
                        args.at_once),
            ]
        except (daemonscript.Failure, plumedaemon.DaemonError, plumeclient.PlumeError) as exc:
            print("FAIL: %s\nthe daemon said:\n%s" % (exc, daemon.said()))
            return 1
        finally:
            daemon.stop()
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
