#!/usr/bin/env python3
"""Subtitles beside a video burned into what a running PlumeDaemon streams: a dark clip made by
the ffmpeg tool is shared once per text format, each copy with its "HELLO" sidecar, played as
HTTP Live Streaming and decoded again by the ffmpeg tool; bright pixels must show in the band the
text belongs to while it is on, and nowhere while it is off. Also: no subtitles with "!", a top
line, Cyrillic text in three encodings, "seek" previews, and an <img> tag that must not make the
daemon read the picture it names.

The daemon runs without QT_QPA_PLATFORM, as it does when installed: it draws text on its own
headless Gui platform.

    python3 daemon_subtitle_burnin.py --daemon PATH

Exit 0 on success, 1 on failure.
"""

import base64
import ctypes
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import daemonscript  # noqa: E402
import plumeclient  # noqa: E402
import plumedaemon  # noqa: E402
from daemonscript import Failure, av_clip, expect, expect_ok, tool  # noqa: E402

PATH_VIDEO = "/proc/video"
CLIP_SECONDS = 6.0
CLIP_WIDTH = 320
CLIP_HEIGHT = 240
# Text is on from 1 s to 3 s in every sample.
TEXT_ON = 2.0
TEXT_OFF = 4.0
PREVIEW_OFF = 4.5
# White text decodes far above this; the dark background and the black outline far below.
BRIGHT = 160
# Enough bright pixels to be a drawn word rather than coding noise.
LEAST_TEXT_PIXELS = 30

# One "HELLO" from 1 s to 3 s per format the daemon draws as text, with the sidecar's extension.
HELLO_SAMPLES = [
    ("srt", "srt", "1\n00:00:01,000 --> 00:00:03,000\nHELLO\n"),
    ("subrip09", "txt", "[00:00:01]\nHELLO\n[00:00:03]\n"),
    ("subviewer", "txt", "[INFORMATION]\n00:00:01.00,00:00:03.00\nHELLO\n"),
    ("vplayer", "txt", "00:00:01:HELLO\n00:00:03: \n"),
    ("pjs", "txt", "10, 30, \"HELLO\"\n"),
    ("mpsub", "txt", "FORMAT=TIME\n\n1 2\nHELLO\n"),
    ("aqtitle", "aqt", "-->> 1000\nHELLO\n\n-->> 3000\n"),
    ("microdvd", "txt", "{25}{75}HELLO\n"),
    ("mpl2", "txt", "[10][30]HELLO\n"),
    ("jacosub", "jss", "0:00:01.00 0:00:03.00 D HELLO\n"),
    ("sami", "smi", "<SAMI>\n<HEAD><STYLE TYPE=\"text/css\"><!--\n"
     ".ENUSCC { Name: English; lang: en-US; SAMIType: CC; }\n--></STYLE></HEAD>\n<BODY>\n"
     "<SYNC Start=1000><P Class=ENUSCC>HELLO\n<SYNC Start=3000><P Class=ENUSCC>&nbsp;\n"
     "</BODY></SAMI>\n"),
    ("rt", "rt", "<window type=\"generic\">\n<time start=\"0:00:01.0\"/>HELLO\n"
     "<time start=\"0:00:03.0\"/><clear/>\n</window>\n"),
]

RUSSIAN = "Привет"
SRT_CUE = "1\n00:00:01,000 --> 00:00:03,000\n%s\n"

IN_ACCESS = 0x1
IN_OPEN = 0x20


def make_clip(path):
    # Dark, so burned-in text stands out.
    av_clip(path, CLIP_SECONDS, (CLIP_WIDTH, CLIP_HEIGHT), "color=c=0x101010")


def make_bright_picture(path):
    code, _, err = tool([
        "ffmpeg", "-hide_banner", "-v", "error", "-y",
        "-f", "lavfi", "-i", "color=c=white:size=%dx%d" % (CLIP_WIDTH, CLIP_HEIGHT),
        "-frames:v", "1", str(path)])
    expect(code == 0, "ffmpeg could not make the picture: %s" % err.decode(errors="replace"))


class Frame:
    """A grey picture decoded by the ffmpeg tool, with the bright pixels' whereabouts."""

    def __init__(self, pgm):
        parts = pgm.split(maxsplit=4)
        expect(len(parts) == 5 and parts[0] == b"P5", "the tool gave no grey picture")
        self.width, self.height = int(parts[1]), int(parts[2])
        self.pixels = parts[4][:self.width * self.height]
        expect(len(self.pixels) == self.width * self.height, "a grey picture cut short")

    def bright(self, top=0.0, bottom=1.0, left=0.0, right=1.0):
        """The bright pixels within the fractions of the picture given, as (x, y)."""
        found = []
        for y in range(int(top * self.height), int(bottom * self.height)):
            row = self.pixels[y * self.width:(y + 1) * self.width]
            for x in range(int(left * self.width), int(right * self.width)):
                if row[x] > BRIGHT:
                    found.append((x, y))
        return found

    def box(self):
        points = self.bright()
        if not points:
            return None
        xs = [x for x, _ in points]
        ys = [y for _, y in points]
        return min(xs), min(ys), max(xs), max(ys)


def decode_frame(source, seconds=None):
    """The picture shown at that time from the start, decoded from the first picture on."""
    arguments = ["ffmpeg", "-hide_banner", "-v", "error", "-i", str(source)]
    if seconds is not None:
        arguments += ["-ss", "%g" % seconds]
    arguments += ["-frames:v", "1", "-pix_fmt", "gray", "-c:v", "pgm", "-f", "image2pipe", "-"]
    code, out, err = tool(arguments)
    expect(code == 0 and out, "ffmpeg decoding %s at %s s: %s"
           % (source, seconds, err.decode(errors="replace")))
    return Frame(out)


def where(frame):
    """Where the text is: "bottom", "top", "none" or "elsewhere" (with what was found)."""
    everywhere = frame.bright()
    if not everywhere:
        return "none"
    bottom_centre = frame.bright(top=0.6, left=0.2, right=0.8)
    top_centre = frame.bright(bottom=0.4, left=0.2, right=0.8)
    if len(bottom_centre) == len(everywhere) and len(everywhere) >= LEAST_TEXT_PIXELS:
        return "bottom"
    if len(top_centre) == len(everywhere) and len(everywhere) >= LEAST_TEXT_PIXELS:
        return "top"
    return "elsewhere %r" % (frame.box(),)


def video(client, action, extra):
    return client.session_command(PATH_VIDEO, action, extra)


def stream(client, path, work, name, languages=None):
    """Plays the path as HTTP Live Streaming and keeps the first variant read to its end."""
    extra = {"path": path, "protocol": "httplive"}
    if languages is not None:
        extra["subtitle-lang"] = languages
    played = video(client, "play", extra)
    expect_ok(played, "play %s" % path)
    copy = work / (name + ".ts")
    code, _, err = tool(["ffmpeg", "-hide_banner", "-v", "error", "-y", "-i", played["url"],
                         "-map", "0:p:0", "-c", "copy", str(copy)])
    expect(code == 0, "ffmpeg reading %s: %s" % (played["url"], err.decode(errors="replace")))
    return copy


def expect_text(copy, wanted, step):
    on = where(decode_frame(copy, TEXT_ON))
    off = where(decode_frame(copy, TEXT_OFF))
    expect(on == wanted and off == "none",
           "%s: at %g s the text is %s (wanted %s), at %g s %s"
           % (step, TEXT_ON, on, wanted, TEXT_OFF, off))


def preview(client, path, seconds, work, name):
    shown = video(client, "seek", {"path": path, "seek": seconds})
    expect_ok(shown, "seek %s to %g s" % (path, seconds))
    picture = work / (name + ".jpg")
    picture.write_bytes(base64.b64decode(shown.get("image", "")))
    return decode_frame(picture)


class OpenWatch:
    """Counts opens and reads of one file through inotify, whoever makes them."""

    def __init__(self, path):
        self.libc = ctypes.CDLL("libc.so.6", use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK)
        expect(self.fd >= 0, "inotify_init1: errno %d" % ctypes.get_errno())
        watch = self.libc.inotify_add_watch(self.fd, str(path).encode(), IN_OPEN | IN_ACCESS)
        expect(watch >= 0, "inotify_add_watch: errno %d" % ctypes.get_errno())

    def events(self):
        try:
            return len(os.read(self.fd, 65536))
        except BlockingIOError:
            return 0

    def close(self):
        os.close(self.fd)


def scenario(daemon, root):
    media = root / "media"
    work = root / "work"
    plumedaemon.share_folder(daemon.folder, "Videos", "video", media)
    watch = OpenWatch(root / "private" / "bright.png")
    try:
        with daemonscript.client(daemon, timeout=180) as client:
            expect_ok(client.hello(), "hello")
            expect_ok(client.login("", ""), "login")

            for name, _, _ in HELLO_SAMPLES:
                copy = stream(client, "/Videos/%s/clip.mp4" % name, work, name)
                expect_text(copy, "bottom", name)

            copy = stream(client, "/Videos/srt/clip.mp4", work, "refused", "!")
            expect(where(decode_frame(copy, TEXT_ON)) == "none",
                   "subtitles shown although the client refused them")

            copy = stream(client, "/Videos/top/clip.mp4", work, "top")
            expect_text(copy, "top", "an8 line")

            boxes = {}
            for name, languages in (("utf8", None), ("cp1251", "rus"), ("utf16", None)):
                copy = stream(client, "/Videos/%s/clip.mp4" % name, work, name, languages)
                expect_text(copy, "bottom", name)
                boxes[name] = decode_frame(copy, TEXT_ON).box()
            for name, box in boxes.items():
                same = all(abs(a - b) <= 2 for a, b in zip(box, boxes["utf8"]))
                expect(same, "%s text covers %r, the UTF-8 text %r" % (name, box, boxes["utf8"]))

            # The sidecar was loaded when streaming started; previews show it too.
            path = "/Videos/srt/clip.mp4"
            stream(client, path, work, "before-preview")
            expect(where(preview(client, path, TEXT_ON, work, "on")) == "bottom",
                   "the preview at %g s shows no text" % TEXT_ON)
            expect(where(preview(client, path, PREVIEW_OFF, work, "off")) == "none",
                   "the preview at %g s shows text" % PREVIEW_OFF)

            copy = stream(client, "/Videos/img/clip.mp4", work, "img")
            expect(watch.events() == 0, "the daemon opened the picture an <img> tag named")
            expect_text(copy, "bottom", "text with an image tag")
            expect_ok(client.logout(), "logout")
    finally:
        watch.close()
    return "%d formats, a top line, three encodings, previews and an image tag" % len(
        HELLO_SAMPLES)


def main(argv=None):
    def prepare(root):
        (root / "work").mkdir()
        (root / "private").mkdir()
        media = root / "media"
        media.mkdir()
        make_clip(root / "clip.mp4")
        clip = (root / "clip.mp4").read_bytes()
        bright = root / "private" / "bright.png"
        make_bright_picture(bright)

        def folder(name):
            path = media / name
            path.mkdir()
            (path / "clip.mp4").write_bytes(clip)
            return path

        for name, extension, lines in HELLO_SAMPLES:
            (folder(name) / ("clip." + extension)).write_text(lines, encoding="utf-8")
        (folder("top") / "clip.srt").write_text(SRT_CUE % "{\\an8}HELLO", encoding="utf-8")
        (folder("utf8") / "clip.srt").write_bytes((SRT_CUE % RUSSIAN).encode("utf-8"))
        (folder("cp1251") / "clip.rus.srt").write_bytes((SRT_CUE % RUSSIAN).encode("cp1251"))
        (folder("utf16") / "clip.srt").write_bytes(
            b"\xff\xfe" + (SRT_CUE % RUSSIAN).encode("utf-16-le"))
        (folder("img") / "clip.srt").write_text(
            SRT_CUE % ("<img src=\"%s\">HELLO" % bright), encoding="utf-8")

    return plumedaemon.run_scenario("daemon-subtitle-burnin", __doc__, argv, "plume-burnin-",
                                    prepare, scenario, (Failure, plumeclient.PlumeError),
                                    platform=None)


if __name__ == "__main__":
    sys.exit(main())
