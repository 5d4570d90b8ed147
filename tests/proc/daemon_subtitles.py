#!/usr/bin/env python3
"""Subtitle files beside a video, through a running PlumeDaemon: the info command lists the
language of every sidecar file; every sample subtitle format, cut short or followed by random
bytes, still lets the HTTP Live Stream start with the daemon alive; and the info command beside
a ".sub" file too large to read answers without the daemon's memory growing.

    python3 daemon_subtitles.py --daemon PATH

Exit 0 on success, 1 on failure.
"""

import random
import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import daemonscript  # noqa: E402
import plumedaemon  # noqa: E402
from daemonscript import av_clip, expect, expect_ok, tool  # noqa: E402

PATH_INFO = "/proc/info"
PATH_VIDEO = "/proc/video"
CLIP = "clip.mp4"
CLIP_SECONDS = 3
# Larger than any subtitle file the daemon reads; made sparse, so it costs no disk.
OVERSIZED_BYTES = 40 * 1024 * 1024
# What the daemon may grow by while answering about it: reading it would take far more.
MEMORY_SLACK_KIB = 24 * 1024
INFO_REPEATS = 3

SRT = "1\n00:00:01,000 --> 00:00:03,000\n%s\n"
SAMI_TWO_CLASSES = (
    "<SAMI>\n<HEAD><STYLE TYPE=\"text/css\"><!--\n"
    ".ENUSCC { Name: English; lang: en-US; SAMIType: CC; }\n"
    ".KOKRCC { Name: Korean; lang: ko-KR; SAMIType: CC; }\n"
    "--></STYLE></HEAD>\n<BODY>\n"
    "<SYNC Start=1000><P Class=ENUSCC>HELLO<P Class=KOKRCC>HELLO KO\n"
    "<SYNC Start=3000><P Class=ENUSCC>&nbsp;<P Class=KOKRCC>&nbsp;\n"
    "</BODY></SAMI>\n")

SIDECARS = {
    "clip.srt": SRT % "UNTAGGED",
    "clip.en.srt": SRT % "ENGLISH",
    "clip_rus.srt": SRT % "RUSSIAN",
    "clip-zh_TW.srt": SRT % "CHINESE",
    "clip.xx.srt": SRT % "XX",
    "clips.srt": SRT % "ANOTHER VIDEO",
    "clip.sub": "{25}{75}MICRODVD\n",
    "clip.smi": SAMI_TWO_CLASSES,
}
LISTED = [".srt", "eng", "rus", "cht", "#xx", ".sub", "eng", "kor"]

# The "HELLO" sample of each format (1.0 s to 3.0 s), under a name it is found by.
SAMPLES = [
    ("clip.srt", "1\n00:00:01,000 --> 00:00:03,000\nHELLO\n"),
    ("clip.txt", "[00:00:01]\nHELLO\n[00:00:03]\n"),
    ("clip.sub", "{25}{75}HELLO\n"),
    ("clip.utf", "[10][30]HELLO\n"),
    ("clip.en.sub", "[INFORMATION]\n00:00:01.00,00:00:03.00\nHELLO\n"),
    ("clip.jss", "0:00:01.00 0:00:03.00 D HELLO\n"),
    ("clip.txt", "00:00:01:HELLO\n00:00:03: \n"),
    ("clip.txt", "10, 30, \"HELLO\"\n"),
    ("clip.sub", "FORMAT=TIME\n\n1 2\nHELLO\n"),
    ("clip.aqt", "-->> 1000\nHELLO\n\n-->> 3000\n"),
    ("clip.smi", "<SAMI>\n<HEAD><STYLE TYPE=\"text/css\"><!--\n"
                 ".ENUSCC { Name: English; lang: en-US; SAMIType: CC; }\n"
                 "--></STYLE></HEAD>\n<BODY>\n"
                 "<SYNC Start=1000><P Class=ENUSCC>HELLO\n"
                 "<SYNC Start=3000><P Class=ENUSCC>&nbsp;\n</BODY></SAMI>\n"),
    ("clip.rt", "<window type=\"generic\">\n<time start=\"0:00:01.0\"/>HELLO\n"
                "<time start=\"0:00:03.0\"/><clear/>\n</window>\n"),
]


def listed_languages(info):
    video = info.get("video", {})
    text = video.get("subtitle-langs", "")
    # A label that comes more than once carries "#" and its index (-1 for files).
    return [re.sub(r"#-1$", "", entry) for entry in text.split("|")] if text else []


def memory_kib(process, field):
    status = Path("/proc/%d/status" % process.pid).read_text()
    return int(re.search(r"^%s:\s+(\d+) kB" % field, status, re.M).group(1))


def reset_peak(process):
    """Starts the peak resident size (VmHWM) over from the present one."""
    Path("/proc/%d/clear_refs" % process.pid).write_text("5")


def alive(daemon):
    expect(daemon.process.poll() is None,
           "the daemon ended (exit %s): %s" % (daemon.process.poll(), daemon.said()))


def check_listing(client):
    info = client.session_command(PATH_INFO, "info", {"path": "/Videos/" + CLIP})
    expect_ok(info, "info of the clip with sidecar files")
    languages = listed_languages(info)
    expect(sorted(languages) == sorted(LISTED),
           "subtitle languages %r, wanted %r in any order" % (languages, LISTED))
    return languages


def check_oversized(client, daemon):
    # The peak, not what is resident afterwards: a file read and freed again leaves no trace
    # in the resident size.
    reset_peak(daemon.process)
    before = memory_kib(daemon.process, "VmRSS")
    listed = []
    for _ in range(INFO_REPEATS):
        info = client.session_command(PATH_INFO, "info", {"path": "/Large/" + CLIP})
        expect_ok(info, "info beside an oversized .sub")
        listed += listed_languages(info)
    alive(daemon)
    grown = memory_kib(daemon.process, "VmHWM") - before
    expect(grown < MEMORY_SLACK_KIB, "the daemon grew by %d KiB answering" % grown)
    expect(listed == [], "the oversized .sub listed %r" % listed)
    return grown


def play_start(client, daemon, work, label):
    path = "/Play/" + CLIP
    played = client.session_command(PATH_VIDEO, "play", {"path": path, "protocol": "httplive"})
    expect_ok(played, "play with %s" % label)
    url = played.get("url", "")
    expect(url.endswith(".m3u8"), "play url %r with %s" % (url, label))
    copy = work / "start.ts"
    code, _, err = tool(["ffmpeg", "-hide_banner", "-v", "error", "-y", "-i", url,
                         "-map", "0:p:0", "-t", "1", "-c", "copy", str(copy)])
    expect(code == 0 and copy.stat().st_size > 0,
           "the stream with %s did not start: %s" % (label, err.decode(errors="replace")))
    alive(daemon)
    expect_ok(client.session_command(PATH_VIDEO, "close", {"path": path, "async": False}),
              "close with %s" % label)


def check_damaged_samples(client, daemon, folder, work):
    generator = random.Random(31)
    runs = 0
    for name, sample in SAMPLES:
        data = sample.encode("utf-8")
        cut = data[:generator.randrange(1, len(data))]
        noise = data + bytes(generator.randrange(256) for _ in range(512))
        for variant, content in (("cut", cut), ("noise", noise)):
            for old in folder.iterdir():
                if old.name != CLIP:
                    old.unlink()
            (folder / name).write_bytes(content)
            play_start(client, daemon, work, "%s %s" % (name, variant))
            runs += 1
    return runs


def main(argv=None):
    def prepare(root):
        for name in ("media", "play", "large", "work"):
            (root / name).mkdir()
        av_clip(root / "media" / CLIP, CLIP_SECONDS, (160, 120))
        for name, text in SIDECARS.items():
            (root / "media" / name).write_text(text, encoding="utf-8")
        for name in ("play", "large"):
            (root / name / CLIP).write_bytes((root / "media" / CLIP).read_bytes())
        with open(root / "large" / "clip.sub", "wb") as large:
            large.write(b"{25}{75}LARGE\n")
            large.truncate(OVERSIZED_BYTES)

    def scenario(daemon, root):
        plumedaemon.share_folder(daemon.folder, "Videos", "video", root / "media")
        plumedaemon.share_folder(daemon.folder, "Play", "video", root / "play")
        plumedaemon.share_folder(daemon.folder, "Large", "video", root / "large")
        with daemonscript.client(daemon, timeout=120) as client:
            expect_ok(client.hello(), "hello")
            expect_ok(client.login("", ""), "login")
            languages = check_listing(client)
            grown = check_oversized(client, daemon)
            runs = check_damaged_samples(client, daemon, root / "play", root / "work")
            expect_ok(client.logout(), "logout")
        return "listed %s; grew %d KiB beside the oversized file; %d damaged samples played" % (
            "|".join(languages), grown, runs)

    return daemonscript.main("daemon-subtitles", __doc__, argv, "plume-subtitles-",
                                    prepare, scenario)


if __name__ == "__main__":
    sys.exit(main())
