#!/usr/bin/env python3
"""Pictures through a running PlumeDaemon on 127.0.0.1: a picture folder shared through the
daemon's D-Bus control link, logins with their screens, the picture addresses of a cached
listing fetched with curl and checked with ffprobe: scaled to the screen, capped, a JPEG sent
byte for byte, a PNG encoded, camera RAW (DNG written here) by thumbnail, half-size and full
decode, several at once; HEAD, POST, a file that is no picture and a session that has ended.

    python3 daemon_picture_road.py --daemon PATH

Exit 0 on success, 1 on failure.
"""

import re
import socket
import struct
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import daemonscript  # noqa: E402
import plumeclient  # noqa: E402
import plumedaemon  # noqa: E402
from daemonscript import expect, expect_ok, probe, tool, video_size  # noqa: E402

PATH_INFO = "/proc/info"
FOLDER = "Pictures"
# name: (ffmpeg picture size) for the pictures made with ffmpeg
PICTURES = {
    "wide.jpg": "4000x3000",
    "tall.jpg": "3000x4000",
    "small.jpg": "1024x768",
    "small.png": "320x200",
    "CAPS.JPG": "1280x960",
}
PREFIX_FORM = re.compile(r"^(/\d{4}/\d{4}/\d{4})/")


def make_picture(path, size):
    code, _, err = tool(["ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
                         "testsrc2=size=%s:rate=1" % size, "-frames:v", "1", "-update", "1",
                         str(path)])
    expect(code == 0, "ffmpeg could not make %s: %s" % (path, err.decode(errors="replace")))


class Ifd:
    """A little-endian TIFF directory, its entries written in tag order."""

    def __init__(self):
        self.entries = {}

    def add(self, tag, kind, count, value):
        self.entries[tag] = (kind, count, value)

    def shorts(self, tag, *values):
        self.add(tag, 3, len(values), b"".join(struct.pack("<H", v) for v in values))

    def long(self, tag, value):
        self.add(tag, 4, 1, struct.pack("<I", value))

    def bytes_(self, tag, *values):
        self.add(tag, 1, len(values), bytes(values))

    def text(self, tag, value):
        data = value.encode() + b"\0"
        self.add(tag, 2, len(data), data)

    def srationals(self, tag, numerators, denominator):
        self.add(tag, 10, len(numerators),
                 b"".join(struct.pack("<ii", n, denominator) for n in numerators))

    def write_to(self, out):
        """Appends the directory and its long values to `out`; its offset."""
        if len(out) % 2:
            out += b"\0"
        start = len(out)
        extra = start + 2 + 12 * len(self.entries) + 4
        table = struct.pack("<H", len(self.entries))
        values = b""
        for tag in sorted(self.entries):
            kind, count, value = self.entries[tag]
            table += struct.pack("<HHI", tag, kind, count)
            if len(value) <= 4:
                table += value.ljust(4, b"\0")
            else:
                table += struct.pack("<I", extra + len(values))
                values += value + (b"\0" if len(value) % 2 else b"")
        out += table + struct.pack("<I", 0) + values
        return start


def make_dng(path, width, height, thumb=None):
    """A DNG camera file: a 16-bit RGGB mosaic, with `thumb` = ("rgb", w, h) or
    ("jpeg", bytes, w, h) as the first directory's picture."""
    out = bytearray(b"II*\0" + struct.pack("<I", 8))
    mosaic = bytearray()
    for y in range(height):
        row = [4096 + (x * 40000) // width + (y & 1) * 8000 for x in range(width)]
        mosaic += struct.pack("<%dH" % width, *row)
    mosaic_at = len(out)
    out += mosaic
    thumb_bytes = b""
    if thumb and thumb[0] == "rgb":
        _, tw, th = thumb
        thumb_bytes = bytes(v & 0xFF for y in range(th) for x in range(tw)
                            for v in (x, y, x + y))
    elif thumb:
        thumb_bytes = thumb[1]
    thumb_at = len(out)
    out += thumb_bytes

    def dng_tags(ifd):
        ifd.text(271, "Test")
        ifd.text(272, "Mosaic")
        ifd.bytes_(50706, 1, 4, 0, 0)
        ifd.text(50708, "Test Mosaic")
        ifd.srationals(50721, [32406, -15372, -4986, -9689, 18758, 415, 557, -2040, 10570],
                       10000)
        ifd.shorts(50778, 21)

    def raw_tags(ifd):
        ifd.long(254, 0)
        ifd.long(256, width)
        ifd.long(257, height)
        ifd.shorts(258, 16)
        ifd.shorts(259, 1)
        ifd.shorts(262, 32803)
        ifd.long(273, mosaic_at)
        ifd.shorts(277, 1)
        ifd.long(278, height)
        ifd.long(279, len(mosaic))
        ifd.shorts(284, 1)
        ifd.shorts(33421, 2, 2)
        ifd.bytes_(33422, 0, 1, 1, 2)
        ifd.long(50717, 65535)

    if not thumb:
        main = Ifd()
        raw_tags(main)
        dng_tags(main)
    else:
        raw = Ifd()
        raw_tags(raw)
        raw_at = raw.write_to(out)
        tw, th = thumb[-2], thumb[-1]
        jpeg = thumb[0] == "jpeg"
        main = Ifd()
        main.long(254, 1)
        main.long(256, tw)
        main.long(257, th)
        main.shorts(258, 8, 8, 8)
        main.shorts(259, 7 if jpeg else 1)
        main.shorts(262, 6 if jpeg else 2)
        main.long(273, thumb_at)
        main.shorts(277, 3)
        main.long(278, th)
        main.long(279, len(thumb_bytes))
        main.shorts(284, 1)
        main.long(330, raw_at)
        dng_tags(main)
    main_at = main.write_to(out)
    out[4:8] = struct.pack("<I", main_at)
    Path(path).write_bytes(bytes(out))


def fetch(url, work, name, method="GET"):
    """curl's status, headers and body of one request."""
    body = work / ("%s.body" % name)
    head = work / ("%s.head" % name)
    arguments = ["curl", "-s", "-D", str(head), "-o", str(body), "-w", "%{http_code}"]
    if method == "HEAD":
        arguments.append("-I")
    elif method != "GET":
        arguments += ["-X", method, "--data", "x"]
    code, out, err = tool(arguments + [url], timeout=120)
    expect(code == 0, "curl %s %s: %s" % (method, url, err.decode(errors="replace")))
    headers = {}
    for line in head.read_bytes().decode("latin-1").split("\r\n")[1:]:
        if ":" in line:
            key, value = line.split(":", 1)
            headers[key.strip().lower()] = value.strip()
    return int(out), headers, body.read_bytes() if body.exists() else b""


def raw_head(url):
    """The exact bytes a HEAD request gets back before the daemon closes the connection."""
    match = re.match(r"^http://127\.0\.0\.1:(\d+)(/.*)$", url)
    expect(match is not None, "address %r" % url)
    with socket.create_connection(("127.0.0.1", int(match.group(1))), timeout=60) as sock:
        sock.sendall(("HEAD %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                      % match.group(2)).encode())
        data = b""
        while True:
            piece = sock.recv(65536)
            if not piece:
                return data
            data += piece


def served_size(url, work, name):
    status, headers, body = fetch(url, work, name)
    expect(status == 200, "%s answered %d" % (name, status))
    expect(headers.get("content-type") == "image/jpeg", "%s type %r" % (name, headers))
    expect(int(headers.get("content-length", -1)) == len(body), "%s length" % name)
    expect(body[:3] == b"\xff\xd8\xff", "%s is no JPEG" % name)
    path = work / ("%s.jpg" % name)
    path.write_bytes(body)
    return video_size(probe(path)), body


def login(port, width, height):
    client = plumeclient.PlumeClient(port, plumeclient.load_config_key(), timeout=120)
    expect_ok(client.hello(), "hello")
    expect_ok(client.login("", "", {"screen-width": width, "screen-height": height}), "login")
    return client


def picture_urls(client, names):
    """The picture addresses of a cached listing, once the pictures' records exist."""
    for name in names:
        expect_ok(client.session_command(PATH_INFO, "info", {"path": "/%s/%s" % (FOLDER, name)}),
                  "info %s" % name)
    listed = client.session_command(plumeclient.PATH_LIST, "list",
                                    {"path": "/" + FOLDER, "media": "image", "cache": 100})
    expect_ok(listed, "list /" + FOLDER)
    urls = {}
    for item in listed.get("files", []):
        url = item.get("extra", {}).get("url")
        if url:
            urls[item.get("name")] = url
    expect(set(names) <= set(urls), "the listing gave addresses for %r" % sorted(urls))
    return urls


def handler_base(client, url):
    """Scheme, host and the session's picture prefix of an address, for files not listed."""
    origin = "http://127.0.0.1:%d" % client.port
    expect(url.startswith(origin + "/"), "picture address %r" % url)
    match = PREFIX_FORM.match(url[len(origin):])
    expect(match is not None, "picture address %r has no handler prefix" % url)
    return origin + match.group(1)


def road(port, media, work):
    phone = login(port, 800, 480)
    urls = picture_urls(phone, list(PICTURES))
    base = handler_base(phone, urls["wide.jpg"])
    for name, url in urls.items():
        expect(url.startswith(base + "/"), "%s is under another prefix: %r" % (name, url))
    expect(urls["CAPS.JPG"].endswith("/%s/CAPS.JPG" % FOLDER), urls["CAPS.JPG"])
    expect(urls["small.png"].endswith("/%s/small.(_p_n_g_).jpg" % FOLDER), urls["small.png"])

    expected = {"wide.jpg": (1600, 1200), "tall.jpg": (1200, 1600), "small.jpg": (1024, 768),
                "small.png": (320, 200), "CAPS.JPG": (1280, 960)}
    for name, size in expected.items():
        got, body = served_size(urls[name], work, name)
        expect(got == size, "%s served at %r, not %r" % (name, got, size))
        if name in ("small.jpg", "CAPS.JPG"):
            expect(body == (media / name).read_bytes(), "%s is not sent byte for byte" % name)

    # HEAD answers as GET, without a body; POST is refused.
    status, headers, _ = fetch(urls["small.png"], work, "head", "HEAD")
    _, _, get_body = fetch(urls["small.png"], work, "get")
    expect(status == 200, "HEAD answered %d" % status)
    expect(int(headers.get("content-length", -1)) == len(get_body), "HEAD length %r" % headers)
    answer = raw_head(urls["small.png"])
    expect(answer.startswith(b"HTTP/1.1 200 ") and answer.endswith(b"\r\n\r\n")
           and answer.count(b"\r\n\r\n") == 1, "HEAD answer %r" % answer[:300])
    status, _, _ = fetch(urls["small.png"], work, "post", "POST")
    expect(status == 406, "POST answered %d" % status)
    status, _, _ = fetch(base + "/%s/notes.(_t_x_t_).jpg" % FOLDER, work, "notes")
    expect(status == 415, "a file that is no picture answered %d" % status)
    for tail in ("/%s/../outside.jpg" % FOLDER, "/%s/%%2e%%2e/outside.jpg" % FOLDER,
                 "/%s/..%%2Foutside.jpg" % FOLDER):
        status, _, body = fetch(base + tail, work, "outside")
        expect(status in (403, 404) and not body, "%s answered %d" % (tail, status))

    # Camera RAW on this screen (target 1600): thumbnails too small, so fully decoded.
    raw = {"jpeg.dng": (1000, 800), "rgb.dng": (1000, 800), "bare.dng": (640, 480)}
    for name, size in raw.items():
        got, _ = served_size(base + "/%s/%s" % (FOLDER, name.replace(".dng", ".(_d_n_g_).jpg")),
                             work, "phone-" + name)
        expect(got == size, "%s served at %r, not %r" % (name, got, size))

    # A large screen is capped at 1920.
    tablet = login(port, 1280, 800)
    got, _ = served_size(picture_urls(tablet, ["wide.jpg"])["wide.jpg"], work, "tablet")
    expect(got == (1920, 1440), "wide.jpg on a 1280 screen served at %r" % (got,))

    # A small screen (target 400): the thumbnail when it is large enough, else a decode at
    # half size (1000 x 800 is at least twice 400), else a full decode; several at once.
    watch = login(port, 200, 120)
    watch_base = handler_base(watch, picture_urls(watch, ["small.jpg"])["small.jpg"])
    wanted = {"jpeg.dng": (400, 200), "rgb.dng": (400, 320), "bare.dng": (400, 300)}
    jobs = [(name, i) for i in range(3) for name in wanted]
    with ThreadPoolExecutor(max_workers=len(jobs)) as pool:
        results = list(pool.map(lambda job: (job[0], served_size(
            watch_base + "/%s/%s" % (FOLDER, job[0].replace(".dng", ".(_d_n_g_).jpg")),
            work, "watch-%s-%d" % job)[0]), jobs))
    for name, got in results:
        expect(got == wanted[name], "%s on a small screen served at %r" % (name, got))

    # A session that has ended finds nothing: its handler answers 454 while it is still
    # registered, and leaves the server with the session.
    expect_ok(phone.logout(), "logout")
    status, _, body = fetch(urls["small.jpg"], work, "ended")
    expect(status in (454, 404) and not body,
           "a picture of an ended session answered %d" % status)
    for client in (phone, tablet, watch):
        client.close()
    return "%d pictures and %d camera files served on three screens" % (
        len(expected), len(raw))


def main(argv=None):
    def prepare(root):
        work = root / "work"
        media = root / "media"
        work.mkdir()
        media.mkdir()
        for name, size in PICTURES.items():
            make_picture(media / name, size)
        thumb = work / "thumb.jpg"
        make_picture(thumb, "480x240")
        make_dng(media / "jpeg.dng", 1000, 800, ("jpeg", thumb.read_bytes(), 480, 240))
        make_dng(media / "rgb.dng", 1000, 800, ("rgb", 160, 120))
        make_dng(media / "bare.dng", 640, 480)
        (media / "notes.txt").write_text("no picture here")
        make_picture(root / "outside.jpg", "64x48")

    def scenario(daemon, root):
        plumedaemon.share_folder(daemon.folder, FOLDER, "image", root / "media")
        return road(daemon.port, root / "media", root / "work")

    return daemonscript.main("daemon-picture-road", __doc__, argv, "plume-pictures-",
                                    prepare, scenario)


if __name__ == "__main__":
    sys.exit(main())
