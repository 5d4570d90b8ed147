#!/usr/bin/env python3
"""SSA/ASS scripts, VobSub pairs and a video's own subtitle streams burned into what a running
PlumeDaemon streams as HTTP Live Streaming, decoded again by the ffmpeg tool: bright pixels where
and while the subtitle is on, none after. Covers an ".ass" sidecar with a "Default"/"Arial"
style, VobSub pairs of index version 7 (with "palette:") and 5 (with an ".ifo"), two languages,
MKV with SubRip and with ASS, MP4 with mov_text and MKV with a DVD stream copied from a pair, a
sidecar winning over the video's stream, "!" showing none, and damaged VobSub pairs that must
stream with the daemon alive.

    python3 daemon_subtitle_streams.py --daemon PATH

Exit 0 on success, 1 on failure.
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import daemonscript  # noqa: E402
import plumeclient  # noqa: E402
import plumedaemon  # noqa: E402
import vobsubpair  # noqa: E402
from daemonscript import Failure, expect, expect_ok, tool  # noqa: E402
from daemon_subtitle_burnin import (  # noqa: E402
    TEXT_OFF, TEXT_ON, decode_frame, expect_text, make_clip, stream, where)

SRT_CUE = "1\n00:00:01,000 --> 00:00:03,000\nHELLO\n"
# The script libass draws: the "Default" style names "Arial" at size 16, as players write it.
ASS_SCRIPT = """[Script Info]
ScriptType: v4.00+
PlayResX: 384
PlayResY: 288

[V4+ Styles]
Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, \
Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, \
Shadow, Alignment, MarginL, MarginR, MarginV, Encoding
Style: Default,Arial,16,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,-1,0,0,0,100,100,0,0,1,1,0,\
%d,10,10,10,1

[Events]
Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text
Dialogue: 0,0:00:01.00,0:00:03.00,Default,,0,0,0,,HELLO
"""
BOTTOM_CENTRE = 2
TOP_CENTRE = 8

# VobSub rectangles (x1, y1, x2, y2) on a 320 x 240 index: y2 - y1 rows are drawn.
VOBSUB_BOTTOM = (80, 170, 239, 199)
VOBSUB_TOP = (80, 20, 239, 49)
# Pixels of slack at the edges of a scaled, chroma-subsampled rectangle.
EDGE = 3


def expect_rectangle(copy, rect, size, step):
    """Bright pixels at the rectangle, scaled from size to the picture, while on; none after."""
    frame = decode_frame(copy, TEXT_ON)
    box = frame.box()
    sx = frame.width / size[0]
    sy = frame.height / size[1]
    x1, y1, x2, y2 = rect
    wanted = (x1 * sx, y1 * sy, (x2 + 1) * sx - 1, y2 * sy - 1)
    expect(box is not None and all(abs(a - b) <= EDGE + max(sx, sy) for a, b in zip(box, wanted)),
           "%s: bright pixels at %r on %dx%d, wanted about %r"
           % (step, box, frame.width, frame.height, tuple(int(v) for v in wanted)))
    off = where(decode_frame(copy, TEXT_OFF))
    expect(off == "none", "%s: at %g s the picture still shows %s" % (step, TEXT_OFF, off))
    return frame.width, frame.height


def ffmpeg(arguments):
    code, _, err = tool(["ffmpeg", "-hide_banner", "-v", "error", "-y"] + arguments)
    expect(code == 0, "ffmpeg %s: %s" % (" ".join(arguments), err.decode(errors="replace")))


def scenario(daemon, root):
    media = root / "media"
    work = root / "work"
    plumedaemon.share_folder(daemon.folder, "Videos", "video", media)
    sizes = set()
    with daemonscript.client(daemon, timeout=180) as client:
        expect_ok(client.hello(), "hello")
        expect_ok(client.login("", ""), "login")

        copy = stream(client, "/Videos/ass/clip.mp4", work, "ass")
        expect_text(copy, "bottom", "an .ass sidecar")

        copy = stream(client, "/Videos/vobsub7/clip.mp4", work, "vobsub7")
        sizes.add(expect_rectangle(copy, VOBSUB_BOTTOM, (320, 240), "VobSub v7, first stream"))
        copy = stream(client, "/Videos/vobsub7/clip.mp4", work, "vobsub7-fre", "fre")
        sizes.add(expect_rectangle(copy, VOBSUB_TOP, (320, 240), "VobSub v7, French"))
        copy = stream(client, "/Videos/vobsub5/clip.mp4", work, "vobsub5")
        sizes.add(expect_rectangle(copy, VOBSUB_BOTTOM, (320, 240), "VobSub v5 with an ifo"))

        copy = stream(client, "/Videos/embedded/srt.mkv", work, "embedded-srt")
        expect_text(copy, "bottom", "MKV with SubRip")
        copy = stream(client, "/Videos/embedded/ass.mkv", work, "embedded-ass")
        expect_text(copy, "top", "MKV with ASS")
        copy = stream(client, "/Videos/embedded/text.mp4", work, "embedded-text")
        expect_text(copy, "bottom", "MP4 with mov_text")
        copy = stream(client, "/Videos/embedded/dvd.mkv", work, "embedded-dvd")
        sizes.add(expect_rectangle(copy, BIG_RECT, BIG_SIZE, "MKV with a DVD stream"))

        # The sidecar's bottom line wins over the video's own top line.
        copy = stream(client, "/Videos/winner/clip.mkv", work, "winner")
        expect_text(copy, "bottom", "a sidecar beside a video with its own stream")
        copy = stream(client, "/Videos/embedded/srt.mkv", work, "refused", "!")
        expect(where(decode_frame(copy, TEXT_ON)) == "none",
               "the video's own subtitles shown although the client refused them")

        for name in DAMAGED:
            copy = stream(client, "/Videos/%s/clip.mp4" % name, work, name)
            if name in ("nopalette", "cutifo"):
                shown = where(decode_frame(copy, TEXT_ON))
                expect(shown == "none", "%s: the picture shows %s" % (name, shown))
        expect_ok(client.hello(), "hello after the damaged pairs")
        expect_ok(client.logout(), "logout")
    return "ASS, VobSub v7 and v5, four embedded streams, %d damaged pairs; pictures %s" % (
        len(DAMAGED), ", ".join("%dx%d" % s for s in sorted(sizes)))


BIG_SIZE = (640, 480)
BIG_RECT = (160, 340, 479, 399)
DAMAGED = ("truncated", "flipped", "pastend", "nopalette", "cutifo")


def prepare(root):
    (root / "work").mkdir()
    media = root / "media"
    media.mkdir()
    make_clip(root / "clip.mp4")
    clip = (root / "clip.mp4").read_bytes()

    def folder(name):
        path = media / name
        path.mkdir()
        (path / "clip.mp4").write_bytes(clip)
        return path

    (folder("ass") / "clip.ass").write_text(ASS_SCRIPT % BOTTOM_CENTRE, encoding="utf-8")

    on = (1.0, 2.0)
    idx, sub = vobsubpair.make_pair([(0, on[0], VOBSUB_BOTTOM, on[1]),
                                     (1, on[0], VOBSUB_TOP, on[1])], ["en", "fr"])
    vobsubpair.write_pair(folder("vobsub7") / "clip", idx, sub)
    idx, sub = vobsubpair.make_pair([(0, on[0], VOBSUB_BOTTOM, on[1])], ["en"], version=5,
                                    palette=False)
    ifo = vobsubpair.ifo_with_palette([(16, 128, 128), (235, 128, 128)])
    vobsubpair.write_pair(folder("vobsub5") / "clip", idx, sub, ifo)

    pictures = [(0, 1.0 + 2 * i, VOBSUB_BOTTOM, 1.0) for i in range(3)]
    idx, sub = vobsubpair.make_pair(pictures, ["en"])
    vobsubpair.write_pair(folder("truncated") / "clip", idx, sub[:len(sub) - 2148])
    flipped = bytearray(sub)
    for i in range(0, len(flipped), 7):
        flipped[i] ^= 0x5A
    vobsubpair.write_pair(folder("flipped") / "clip", idx, bytes(flipped))
    vobsubpair.write_pair(folder("pastend") / "clip",
                          idx.replace("filepos: 000000000", "filepos: 7fffffffffff"), sub)
    idx7, sub7 = vobsubpair.make_pair(pictures, ["en"], palette=False)
    vobsubpair.write_pair(folder("nopalette") / "clip", idx7, sub7)
    idx5, sub5 = vobsubpair.make_pair(pictures, ["en"], version=5, palette=False)
    vobsubpair.write_pair(folder("cutifo") / "clip", idx5, sub5,
                          vobsubpair.ifo_with_palette([(235, 128, 128)] * 2)[:2100])

    # The video's own streams, on a larger clip than the streamed pictures.
    work = root / "work"
    big = work / "big.mp4"
    ffmpeg(["-f", "lavfi", "-i", "color=c=0x101010:size=%dx%d:rate=25:duration=6" % BIG_SIZE,
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=6",
            "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
            "-c:a", "aac", "-b:a", "64k", "-shortest", str(big)])
    (work / "cue.srt").write_text(SRT_CUE, encoding="utf-8")
    (work / "top.ass").write_text(ASS_SCRIPT % TOP_CENTRE, encoding="utf-8")
    idx, sub = vobsubpair.make_pair([(0, 1.0, BIG_RECT, 2.0)], ["en"], size=BIG_SIZE)
    vobsubpair.write_pair(work / "big", idx, sub)
    embedded = media / "embedded"
    embedded.mkdir()
    for name, source, codec in (("srt.mkv", "cue.srt", "srt"), ("ass.mkv", "top.ass", "ass"),
                                ("text.mp4", "cue.srt", "mov_text"), ("dvd.mkv", "big.idx", "copy")):
        ffmpeg(["-i", str(big), "-i", str(work / source), "-map", "0", "-map", "1",
                "-c:v", "copy", "-c:a", "copy", "-c:s", codec, str(embedded / name)])
    winner = media / "winner"
    winner.mkdir()
    (winner / "clip.mkv").write_bytes((embedded / "ass.mkv").read_bytes())
    (winner / "clip.srt").write_text(SRT_CUE, encoding="utf-8")


def main(argv=None):
    return plumedaemon.run_scenario("daemon-subtitle-streams", __doc__, argv, "plume-streams-",
                                    prepare, scenario, (Failure, plumeclient.PlumeError),
                                    platform=None)


if __name__ == "__main__":
    sys.exit(main())
