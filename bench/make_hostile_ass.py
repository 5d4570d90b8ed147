#!/usr/bin/env python3
"""Hostile ASS scripts for an attack run against a daemon, one folder per case:

    ass-long-line          one Dialogue line of 2 MiB
    ass-long-line-spaces   the same of words
    ass-fifty-kb-lines     40 Dialogue lines of 50 KB shown at once
    ass-square-30000       a drawing of a 30000-unit square in a 384 x 288 script
    ass-square-1e8         a square of 10^8 units
    ass-points-200000      a drawing of 200,000 points
    ass-scale-p30          a square drawn at scale \\p30

Each script also holds an ordinary line, on from 0 s to 9 s like the hostile events.

    python3 make_hostile_ass.py OUTDIR [--no-video] [--name NAME]

Writes OUTDIR/CASE/clip.ass beside OUTDIR/CASE/clip.mp4, a 10 s clip made by the ffmpeg tool
(the same clip copied to every folder). Share OUTDIR as a video folder and play
/SHARE/CASE/clip.mp4 as HTTP Live Streaming: the daemon reads the script as the clip's sidecar.
With --no-video only the scripts are written, as OUTDIR/CASE/NAME.ass (NAME "clip" by default),
to put beside a video named NAME.

Only the standard library; the ffmpeg tool for the clips.
"""

import argparse
import shutil
import subprocess
import sys
from pathlib import Path

CLIP_SECONDS = 10
ORDINARY_LINE = "Hello there, an ordinary line"

STYLE_FORMAT = ("Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, "
                "OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, "
                "Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, "
                "MarginV, Encoding")
EVENT_FORMAT = ("Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, "
                "Text")


def script(texts, play_x=640, play_y=360):
    """A script of that play resolution with one Dialogue line from 0 s to 9 s per text."""
    lines = [
        "[Script Info]", "ScriptType: v4.00+", "PlayResX: %d" % play_x,
        "PlayResY: %d" % play_y, "", "[V4+ Styles]", STYLE_FORMAT,
        "Style: Default,Sans,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,"
        "1,2,0,2,10,10,10,1", "", "[Events]", EVENT_FORMAT]
    head = ("\n".join(lines) + "\n").encode()
    events = b"".join(b"Dialogue: 0,0:00:00.00,0:00:09.00,Default,,0,0,0,," + text + b"\n"
                      for text in [ORDINARY_LINE.encode()] + texts)
    return head + events


def square(side):
    return b"m 0 0 l %s 0 %s %s 0 %s" % (side, side, side, side)


def scripts():
    """(case name, script bytes) of every attack."""
    points = b"{\\p1}m 0 0 l" + b"".join(
        b" %d %d" % (i % 300, i * 7 % 280) for i in range(200000))
    return [
        ("ass-long-line", script([b"x" * (2 * 1024 * 1024)])),
        ("ass-long-line-spaces", script([b"x " * (1024 * 1024)])),
        ("ass-fifty-kb-lines", script([b"fifty " * 8334 + b"%d" % i for i in range(40)])),
        ("ass-square-30000", script([b"{\\p1}" + square(b"30000")], 384, 288)),
        ("ass-square-1e8", script([b"{\\p1}" + square(b"100000000")], 384, 288)),
        ("ass-points-200000", script([points], 384, 288)),
        ("ass-scale-p30", script([b"{\\p30}" + square(b"30000")], 384, 288)),
    ]


def make_clip(path):
    subprocess.run([
        "ffmpeg", "-hide_banner", "-v", "error", "-y",
        "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=%d" % CLIP_SECONDS,
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=%d" % CLIP_SECONDS,
        "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
        "-c:a", "aac", "-b:a", "64k", "-shortest", str(path)], check=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("outdir", type=Path)
    parser.add_argument("--no-video", action="store_true", help="write the scripts only")
    parser.add_argument("--name", default="clip", help="the video name the scripts go with")
    arguments = parser.parse_args(argv)
    if not arguments.no_video and not shutil.which("ffmpeg"):
        print("no ffmpeg tool for the clips; try --no-video", file=sys.stderr)
        return 1
    arguments.outdir.mkdir(parents=True, exist_ok=True)
    clip = None
    if not arguments.no_video:
        clip = arguments.outdir / ("%s.mp4" % arguments.name)
        make_clip(clip)
    for name, content in scripts():
        folder = arguments.outdir / name
        folder.mkdir(exist_ok=True)
        (folder / ("%s.ass" % arguments.name)).write_bytes(content)
        if clip:
            shutil.copyfile(clip, folder / clip.name)
        print("%s/%s.ass: %d bytes" % (folder, arguments.name, len(content)))
    if clip:
        clip.unlink()
    return 0


if __name__ == "__main__":
    sys.exit(main())
