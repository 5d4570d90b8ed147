#!/usr/bin/env python3
"""Files that cost much or can't be decoded, in shared folders of a running PlumeDaemon, each asked
three times while a client from another address asks "/proc/hello" every quarter second:

    comments.flac   a FLAC with a million Vorbis comments        /proc/info ("preview")
    tags.wma        a WMA with 60,000 tags                        /proc/info ("preview")
    tags.ogg        an Ogg Vorbis file with 200,000 comments      /proc/info ("preview")
    ass31/clip.mp4  a clip whose ASS sidecar shows 40 events of 31 KB at once; HTTP Live
                    Streaming up to its first segment
    badindex.avi    an AVI whose index points past the file; HTTP Live Streaming up to the
                    request that finds out that nothing decodes, which answers 415 (or the play
                    command "err.media")
    truncated.png   half a PNG; the picture handler answers 415

Each answer comes within the bound, the tags answered are the real ones and the answers small,
the other client's hellos are answered within 2 s, and the daemon's resident memory (VmHWM of
/proc/PID/status) stays under the bound.

    python3 daemon_hostile_answers.py --daemon PATH [--slack SECONDS]

The default slack is generous for a sanitizer build on a loaded machine; against a Release
build the printed numbers are the measurement.

Exit 0 on success, 1 on failure.
"""

import json
import os
import re
import struct
import sys
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import daemonscript  # noqa: E402
import plumeclient  # noqa: E402
import plumedaemon  # noqa: E402
from daemonscript import Failure, av_clip, expect, expect_ok, ffmpeg  # noqa: E402

PATH_INFO = "/proc/info"
PATH_VIDEO = "/proc/video"
PATH_IMAGE = "/proc/image"
CLIP_SECONDS = 10.0
ROUNDS = 3
# The daemon's peak resident memory over the whole run.
MEMORY_BOUND_MB = 500
# What a probe from another address may wait, whatever the daemon is busy with.
PROBE_SECONDS = 2.0
PROBE_SOURCE = "127.0.0.2"
# The size of an answer of tags: a few dozen entries of a few characters and the request.
ANSWER_BYTES = 80 * 1024
REAL = "Real tag"


def le(value, width):
    return value.to_bytes(width, "little")


def short_key(n):
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    text = ""
    while True:
        n, r = divmod(n, 36)
        text = digits[r] + text
        if n == 0:
            return "k" + text


def flac_with_comments(flac, count):
    comments = [b"TITLE=" + REAL.encode()] + [
        short_key(i).encode() + b"=v" for i in range(1, count)]
    block = le(6, 4) + b"vendor" + le(count, 4) + b"".join(
        le(len(c), 4) + c for c in comments)
    facts = flac[4]
    head = bytes([0x04 | (facts & 0x80)]) + len(block).to_bytes(3, "big")
    return flac[:4] + bytes([facts & 0x7F]) + flac[5:42] + head + block + flac[42:]


def utf16z(text):
    return (text + "\0").encode("utf-16-le")


def asf_with_tags(asf, count):
    def tag(name, value):
        n, v = utf16z(name), utf16z(value)
        return le(len(n), 2) + n + le(0, 2) + le(len(v), 2) + v
    tags = tag("WM/AlbumTitle", REAL) + b"".join(tag(short_key(i), "v") for i in range(1, count))
    guid = bytes([0x40, 0xA4, 0xD0, 0xD2, 0x07, 0xE3, 0xD2, 0x11, 0x97, 0xF0, 0x00, 0xA0,
                  0xC9, 0x5E, 0xA8, 0x50])
    obj = guid + le(24 + 2 + len(tags), 8) + le(count, 2) + tags
    size, objects = struct.unpack("<QI", asf[16:28])
    return asf[:16] + struct.pack("<QI", size + len(obj), objects + 1) + asf[28:30] + obj + asf[30:]


def _crc_table():
    table = []
    for i in range(256):
        r = i << 24
        for _ in range(8):
            r = ((r << 1) ^ 0x04C11DB7 if r & 0x80000000 else r << 1) & 0xFFFFFFFF
        table.append(r)
    return table


CRC_TABLE = _crc_table()


def ogg_crc(page):
    crc = 0
    for byte in page:
        crc = ((crc << 8) & 0xFFFFFFFF) ^ CRC_TABLE[((crc >> 24) ^ byte) & 0xFF]
    return crc


def ogg_pages(data):
    """(header type, granule, serial, packets) of each page, the packets as (bytes, ends)."""
    at = 0
    while at < len(data):
        expect(data[at:at + 4] == b"OggS", "no Ogg page at %d" % at)
        kind, granule, serial = data[at + 5], data[at + 6:at + 14], data[at + 14:at + 18]
        segments = data[at + 26]
        lacing = data[at + 27:at + 27 + segments]
        body = at + 27 + segments
        yield at, kind, granule, serial, lacing, body
        at = body + sum(lacing)


def ogg_page(kind, granule, serial, sequence, body, lacing):
    head = (b"OggS\0" + bytes([kind]) + granule + serial + le(sequence, 4) + le(0, 4)
            + bytes([len(lacing)]) + bytes(lacing))
    page = bytearray(head + body)
    page[22:26] = le(ogg_crc(page), 4)
    return bytes(page)


def ogg_with_comments(ogg, count):
    """The Vorbis file with its comment packet replaced by one of the title and count - 1
    further comments, over as many pages as it takes; the pages after it renumbered."""
    pages = list(ogg_pages(ogg))
    comments = [b"TITLE=" + REAL.encode()] + [
        short_key(i).encode() + b"=v" for i in range(1, count)]
    packet = (b"\x03vorbis" + le(6, 4) + b"vendor" + le(count, 4)
              + b"".join(le(len(c), 4) + c for c in comments) + b"\x01")
    # The second page holds the comment packet, then the setup packet (which may run on).
    _, kind, granule, serial, lacing, body = pages[1]
    sizes, size = [], 0
    for value in lacing:
        size += value
        if value < 255:
            sizes.append(size)
            size = 0
    expect(len(sizes) >= 2, "the comment and setup packets share no page")
    setup_start = body + sizes[0]
    setup = ogg[setup_start:setup_start + sizes[1]]
    out = bytearray(ogg[:pages[1][0]])
    sequence = 1
    for data in (packet, setup):
        # A page holds 255 lacing values: 254 full ones and the end of the packet.
        chunks = [data[i:i + 255 * 254] for i in range(0, len(data), 255 * 254)] or [b""]
        for index, chunk in enumerate(chunks):
            final = index == len(chunks) - 1
            lace = [255] * (len(chunk) // 255) + ([len(chunk) % 255] if final else [])
            out += ogg_page(0x01 if index else 0, b"\0" * 8 if not final else granule,
                            serial, sequence, chunk, lace)
            sequence += 1
    for at, kind, granule, serial, lacing, body in pages[2:]:
        out += ogg_page(kind, granule, serial, sequence, ogg[body:body + sum(lacing)],
                        list(lacing))
        sequence += 1
    return bytes(out)


def avi_with_bogus_index(avi):
    """Every entry of the AVI's index points past the end of the file."""
    data = bytearray(avi)
    at = data.rfind(b"idx1")
    expect(at > 0, "the AVI has no index")
    size = struct.unpack("<I", data[at + 4:at + 8])[0]
    for entry in range(at + 8, at + 8 + size, 16):
        data[entry + 8:entry + 12] = le(0x7FFF0000 + entry, 4)
    # The frames themselves are gone too: only the index could find them.
    movi = data.find(b"movi")
    data[movi + 4:at] = b"\0" * (at - movi - 4)
    return bytes(data)


def ass_script(texts):
    lines = [
        "[Script Info]", "ScriptType: v4.00+", "PlayResX: 640", "PlayResY: 360", "",
        "[V4+ Styles]",
        "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
        "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
        "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding",
        "Style: Default,Sans,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,"
        "0,0,1,2,0,2,10,10,10,1", "", "[Events]",
        "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text"]
    events = ["Dialogue: 0,0:00:00.00,0:00:09.00,Default,,0,0,0,,%s" % text for text in texts]
    return ("\n".join(lines + events) + "\n").encode()


class Prober(threading.Thread):
    """Says hello from another address every quarter second; keeps the longest wait."""

    def __init__(self, daemon):
        super().__init__(daemon=True)
        self.port = daemon.port
        self.longest = 0.0
        self.count = 0
        self.failures = []
        self.stop = threading.Event()

    def run(self):
        key = plumeclient.load_config_key()
        while not self.stop.is_set():
            started = time.monotonic()
            try:
                with plumeclient.PlumeClient(self.port, key, timeout=30,
                                             source=PROBE_SOURCE) as probe:
                    reply = probe.hello()
                if "error" in reply:
                    self.failures.append(reply.get("error"))
            except (OSError, plumeclient.PlumeError) as error:
                self.failures.append(str(error))
            self.longest = max(self.longest, time.monotonic() - started)
            self.count += 1
            self.stop.wait(0.25)


def get(url, timeout=300):
    """(status, body) of a GET."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def first_uri(playlist, base):
    for line in playlist.decode(errors="replace").splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            return urllib.request.urljoin(base, line)
    raise Failure("no entry in the playlist from %s" % base)


def stream(client, path):
    """Plays the path as HTTP Live Streaming up to its first segment: (where it stopped, the
    answer there, seconds)."""
    started = time.monotonic()
    played = client.session_command(PATH_VIDEO, "play", {"path": path, "protocol": "httplive"})
    if "error" in played:
        return "play", played["error"], time.monotonic() - started
    url = played["url"]
    for step in ("master playlist", "media playlist", "segment"):
        status, body = get(url)
        if status != 200:
            return step, status, time.monotonic() - started
        if step != "segment":
            url = first_uri(body, url)
    expect(len(body) > 188 and body[0] == 0x47, "the first segment of %s is no MPEG-TS" % path)
    return "segment", 200, time.monotonic() - started


def close(client, path):
    client.session_command(PATH_VIDEO, "close", {"path": path, "async": False})


def scenario(daemon, root, slack):
    media = root / "media"
    plumedaemon.share_folder(daemon.folder, "Videos", "video", media / "Videos")
    plumedaemon.share_folder(daemon.folder, "Music", "audio", media / "Music")
    plumedaemon.share_folder(daemon.folder, "Pictures", "image", media / "Pictures")
    memory = daemonscript.DaemonProcess(daemon.process.pid)
    report = []
    prober = Prober(daemon)
    with daemonscript.client(daemon, timeout=600) as client:
        expect_ok(client.hello(), "hello")
        expect_ok(client.login("", "", {"screen-width": 1280, "screen-height": 720}), "login")
        # What every first answer sets up (codecs, encoders, fonts) is not counted.
        where, answer, _ = stream(client, "/Videos/clean/clip.mp4")
        expect(answer == 200, "the clean clip answered %r at its %s" % (answer, where))
        close(client, "/Videos/clean/clip.mp4")
        _, _, clean = stream(client, "/Videos/clean/clip.mp4")
        close(client, "/Videos/clean/clip.mp4")
        report.append("clean clip %.2f s" % clean)
        prober.start()

        for name, key in (("comments.flac", "title"), ("tags.wma", "album"),
                          ("tags.ogg", None)):
            times = []
            for _ in range(ROUNDS):
                started = time.monotonic()
                reply = client.session_command(PATH_INFO, "info", {
                    "path": "/Music/" + name, "image-type": "preview"})
                times.append(time.monotonic() - started)
                expect_ok(reply, "info %s" % name)
                # FFmpeg keeps an Ogg stream's comments with the stream, which the answer
                # does not show: only its bounds are looked at.
                if key:
                    expect(reply.get(key) == REAL, "%s: %s %r" % (name, key, reply.get(key)))
                size = len(json.dumps(reply))
                expect(size < ANSWER_BYTES, "%s: an answer of %d bytes" % (name, size))
            report.append("%s %s s, %d bytes" % (
                name, "/".join("%.2f" % t for t in times), size))
            expect(max(times) < slack, "%s: answered after %.1f s" % (name, max(times)))

        times = []
        for _ in range(ROUNDS):
            where, answer, took = stream(client, "/Videos/ass31/clip.mp4")
            close(client, "/Videos/ass31/clip.mp4")
            expect(answer == 200, "ass31: %r at its %s" % (answer, where))
            times.append(took)
        report.append("ass31 first segment %s s" % "/".join("%.2f" % t for t in times))
        expect(max(times) < clean + slack, "ass31: first segment after %.1f s" % max(times))

        answers = []
        for _ in range(ROUNDS):
            where, answer, took = stream(client, "/Videos/badindex.avi")
            close(client, "/Videos/badindex.avi")
            answers.append("%s %r after %.2f s" % (where, answer, took))
            expect(answer in (415, "err.media"),
                   "badindex.avi: %r at its %s" % (answer, where))
            expect(took < slack, "badindex.avi: answered after %.1f s" % took)
        report.append("badindex.avi: " + ", ".join(answers))

        items = client.session_command(PATH_IMAGE, "prepare-items", {
            "path-list": ["/Pictures/small.png"]})
        expect_ok(items, "prepare-items")
        small_url = items.get("items", [{}])[0].get("url", "")
        truncated_url = re.sub(r"small(\.[^/]*)$", r"truncated\1", small_url)
        expect(truncated_url != small_url, "no picture address to derive from %r" % small_url)
        statuses = [get(truncated_url)[0] for _ in range(ROUNDS)]
        report.append("truncated.png %r" % statuses)
        expect(all(status == 415 for status in statuses), "truncated.png answered %r" % statuses)
        expect(get(small_url)[0] == 200, "small.png is not served")
        expect_ok(client.logout(), "logout")

    prober.stop.set()
    prober.join(60)
    peak = memory.peak()
    report.append("peak %.0f MB; %d probes from %s, longest %.2f s" % (
        peak, prober.count, PROBE_SOURCE, prober.longest))
    expect(not prober.failures, "probes failed: %r" % prober.failures[:3])
    expect(prober.count > 0, "no probe was answered")
    expect(prober.longest < PROBE_SECONDS, "a probe waited %.1f s" % prober.longest)
    expect(peak < MEMORY_BOUND_MB, "the daemon's peak was %.0f MB" % peak)
    return "; ".join(report)


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    # A sanitizer build keeps freed memory in quarantine, which would count as growth.
    options = os.environ.get("ASAN_OPTIONS", "")
    os.environ["ASAN_OPTIONS"] = (options + ":" if options else "") + "quarantine_size_mb=16"
    slack = 10.0
    if "--slack" in argv:
        at = argv.index("--slack")
        slack = float(argv[at + 1])
        del argv[at:at + 2]
    elif not os.environ.get("PLUME_RELEASE_RUN"):
        slack = 60.0

    def prepare(root):
        videos = root / "media" / "Videos"
        music = root / "media" / "Music"
        pictures = root / "media" / "Pictures"
        for folder in (videos / "clean", videos / "ass31", music, pictures):
            folder.mkdir(parents=True)
        av_clip(videos / "clean" / "clip.mp4", CLIP_SECONDS, (640, 360))
        (videos / "ass31" / "clip.mp4").write_bytes((videos / "clean" / "clip.mp4").read_bytes())
        text = ("sixty " * 6000)[:31 * 1000]
        (videos / "ass31" / "clip.ass").write_bytes(
            ass_script(["Hello there, an ordinary line"] + [text] * 40))
        ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=%g" % CLIP_SECONDS,
                "-f", "lavfi", "-i", "sine=duration=%g" % CLIP_SECONDS, "-c:v", "mpeg4",
                "-c:a", "libmp3lame", "-shortest"], root / "plain.avi")
        (videos / "badindex.avi").write_bytes(
            avi_with_bogus_index((root / "plain.avi").read_bytes()))
        for name, codec, make, count in (
                ("comments.flac", ["-c:a", "flac"], flac_with_comments, 1000000),
                ("tags.wma", ["-c:a", "wmav2", "-b:a", "32k"], asf_with_tags, 60000),
                ("tags.ogg", ["-c:a", "libvorbis"], ogg_with_comments, 200000)):
            plain = root / ("plain-" + name)
            ffmpeg(["-f", "lavfi", "-i", "sine=duration=5", "-map_metadata", "-1"] + codec,
                   plain)
            (music / name).write_bytes(make(plain.read_bytes(), count))
        ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=320x200", "-frames:v", "1"],
               pictures / "small.png")
        png = (pictures / "small.png").read_bytes()
        (pictures / "truncated.png").write_bytes(png[:len(png) // 2])

    return plumedaemon.run_scenario(
        "daemon-hostile-answers", __doc__, argv, "plume-answers-", prepare,
        lambda daemon, root: scenario(daemon, root, slack), (Failure, plumeclient.PlumeError))


if __name__ == "__main__":
    sys.exit(main())
