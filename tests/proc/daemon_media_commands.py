#!/usr/bin/env python3
"""The audio and image commands through a running PlumeDaemon on 127.0.0.1: a music folder
and a picture folder shared over the daemon's D-Bus control link; tracks chosen one by one and
through the play list ("next", "prev", "first", "last", "list", "lib", indexes), each "url"
read by ffprobe as MP3 at the asked bit rate and one fetched by byte range; picture items with
thumbnails and their "url" fetched as JPEG.

    python3 daemon_media_commands.py --daemon PATH

Exit 0 on success, 1 on failure.
"""

import base64
import sys
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import daemonscript  # noqa: E402
import plumedaemon  # noqa: E402
from daemonscript import expect, expect_ok, ffmpeg, probe, wait_for  # noqa: E402

PATH_AUDIO = "/proc/audio"
PATH_IMAGE = "/proc/image"
MUSIC = "Music"
PICTURES = "Pictures"
# The play list of "A B" and, after it in path order, "A/Sub".
TRACKS = ["/Music/A B/1.mp3", "/Music/A B/2.m4a", "/Music/A B/3.mp3", "/Music/A/Sub/s.mp3"]


def make_media(music, pictures):
    (music / "A B").mkdir(parents=True)
    (music / "A" / "Sub").mkdir(parents=True)
    sine = ["-f", "lavfi", "-i", "sine=frequency=440:duration=2"]
    ffmpeg(sine + ["-c:a", "libmp3lame", "-b:a", "320k", "-metadata", "title=First",
                   "-metadata", "artist=Player"], music / "A B" / "1.mp3")
    ffmpeg(sine + ["-c:a", "aac", "-b:a", "96k", "-metadata", "title=Second"],
           music / "A B" / "2.m4a")
    ffmpeg(sine + ["-c:a", "libmp3lame", "-b:a", "128k"], music / "A B" / "3.mp3")
    ffmpeg(sine + ["-c:a", "libmp3lame", "-b:a", "128k"], music / "A" / "Sub" / "s.mp3")
    ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=600x300:rate=1", "-frames:v", "1", "-update",
            "1"], music / "A" / "Sub" / "cover.jpg")
    # Named as music, holding none: left out when a move meets it.
    (music / "A B" / "2b.mp3").write_bytes(b"x" * 4096)
    pictures.mkdir()
    for i in range(3):
        ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=640x480:rate=1", "-frames:v", "1",
                "-update", "1"], pictures / ("p%d.jpg" % i))
    (pictures / "notes.txt").write_text("no picture")


def audio(client, extra):
    return client.session_command(PATH_AUDIO, "play", extra)


def audio_stream(url, work, name):
    """ffprobe's codec and bit rate of the MP3 the URL serves."""
    copy = work / ("%s.mp3" % name)
    with urllib.request.urlopen(url, timeout=120) as answer:
        expect(answer.status == 200, "%s answered %d" % (url, answer.status))
        copy.write_bytes(answer.read())
    streams = probe(copy).get("streams", [])
    expect(len(streams) == 1, "%s holds %d streams" % (name, len(streams)))
    return streams[0].get("codec_name"), int(streams[0].get("bit_rate", 0))


def road(daemon, work):
    client = daemonscript.client(daemon)
    expect_ok(client.hello(), "hello")
    expect_ok(client.login("", "", {"screen-width": 800, "screen-height": 480}), "login")

    # One track by itself, with its facts.
    one = audio(client, {"path": TRACKS[0], "bandwidth": 128000})
    expect_ok(one, "play one")
    expect(one.get("title") == "First" and one.get("artist") == "Player", "facts %r" % one)
    expect(one.get("audio-index") == 0 and one.get("audio-count") == 1, "one %r" % one)
    expect(abs(float(one.get("duration", 0)) - 2.0) < 0.3, "duration %r" % one.get("duration"))
    expect("/A%20B/1.mp3" in one["url"], "url %r" % one["url"])

    # The play list of the folder: moves, wrap-around, indexes, the unplayable file left out.
    # "2b.mp3" counts until a move meets it; "list" lists it again.
    moves = [
        ({"path": TRACKS[0], "position": "next"}, TRACKS[1], 4),
        ({"path": TRACKS[1], "position": "next"}, TRACKS[2], 3),
        ({"path": TRACKS[2], "position": "next"}, TRACKS[0], 3),
        ({"path": TRACKS[0], "position": "prev"}, TRACKS[2], 3),
        ({"path": TRACKS[2], "position": "first"}, TRACKS[0], 3),
        ({"path": TRACKS[0], "position": "last"}, TRACKS[2], 3),
        ({"path": TRACKS[1], "position": "list"}, TRACKS[1], 4),
        ({"path": TRACKS[0], "position": 3}, TRACKS[2], 4),
    ]
    for keys, wanted, count in moves:
        reply = audio(client, keys)
        expect_ok(reply, "move %r" % keys)
        expect(reply.get("path") == wanted, "%r gave %r, not %s" % (keys, reply.get("path"),
                                                                     wanted))
        expect(reply.get("audio-count") == count,
               "%r counted %r" % (keys, reply.get("audio-count")))
    unplayable = audio(client, {"path": TRACKS[0], "position": 2})
    expect(unplayable.get("error") == "err.media", "index of 2b.mp3 %r" % unplayable)
    bad = audio(client, {"path": TRACKS[0], "position": 4})
    expect(bad.get("error") == "err.path.list.index" and "url" not in bad, "index 4 %r" % bad)

    # "lib": the whole share, "/Music/A B" before "/Music/A/Sub".
    lib = audio(client, {"path": TRACKS[2], "position": "lib"})
    expect_ok(lib, "lib")
    expect(lib.get("path") == TRACKS[2], "lib %r" % lib.get("path"))
    # The list answers after a short head start with what the walk found so far; on a busy
    # machine the walk of the share may still be going on: it ends with the share's last track.
    last = wait_for(lambda: audio(client, {"path": TRACKS[2], "position": "last", "scope": "all"}),
                    lambda reply: reply.get("path") == TRACKS[3], 30, "the share's last track")
    # The cover beside it, as a preview as wide as the screen is high.
    cover = base64.b64decode(last.get("image", ""))
    expect(cover[:3] == b"\xff\xd8\xff", "the cover preview is no JPEG")
    expect("image" not in one, "a track without a cover answered an image")

    # Each URL read as MP3 at the asked bit rate; an MP3 already below it is sent as it is.
    for path, bandwidth, wanted in ((TRACKS[0], 128000, 128000), (TRACKS[1], 192000, 192000),
                                    (TRACKS[2], 320000, 128000)):
        reply = audio(client, {"path": path, "bandwidth": bandwidth})
        expect_ok(reply, "play %s" % path)
        codec, rate = audio_stream(reply["url"], work, Path(path).stem)
        expect(codec == "mp3" and abs(rate - wanted) <= 8000,
               "%s served as %s at %d, not mp3 at %d" % (path, codec, rate, wanted))

    # A byte range of a copied MP3.
    reply = audio(client, {"path": TRACKS[2], "bandwidth": 320000})
    request = urllib.request.Request(reply["url"], headers={"Range": "bytes=100-199"})
    with urllib.request.urlopen(request, timeout=60) as answer:
        expect(answer.status == 206, "range answered %d" % answer.status)
        body = answer.read()
    expect(body == (work.parent / "media" / "Music" / "A B" / "3.mp3").read_bytes()[100:200],
           "the range is not the file's bytes")

    # Picture items: thumbnails, the cached repeat, errors kept on request, the URL a JPEG.
    paths = ["/%s/p%d.jpg" % (PICTURES, i) for i in range(3)] + ["/%s/notes.txt" % PICTURES]
    first = client.session_command(PATH_IMAGE, "prepare-items",
                                   {"path-list": paths, "include-errors": True})
    expect_ok(first, "prepare-items")
    items = first.get("items", [])
    expect([item.get("error", "") for item in items] == ["", "", "", "err.media"],
           "items %r" % [item.get("error") for item in items])
    again = client.session_command(PATH_IMAGE, "prepare-items", {"path-list": paths})
    expect(again.get("items") == items[:3], "the cached repeat differs")
    thumb = base64.b64decode(items[0]["thumbnail"])
    expect(thumb[:3] == b"\xff\xd8\xff", "the thumbnail is no JPEG")
    with urllib.request.urlopen(items[0]["url"], timeout=60) as answer:
        expect(answer.headers.get("Content-Type") == "image/jpeg", "picture type")
        picture = answer.read()
    expect(picture[:3] == b"\xff\xd8\xff", "the picture is no JPEG")
    expect(client.session_command(PATH_IMAGE, "play", {"path": "/%s" % PICTURES}).get("size")
           == 4 - 1, "the folder's size")
    client.close()
    return "%d moves, 3 streams and %d picture items" % (len(moves), len(items))


def main(argv=None):
    def prepare(root):
        (root / "work").mkdir()
        (root / "media").mkdir()
        make_media(root / "media" / MUSIC, root / "media" / PICTURES)

    def scenario(daemon, root):
        plumedaemon.share_folder(daemon.folder, MUSIC, "audio", root / "media" / MUSIC)
        plumedaemon.share_folder(daemon.folder, PICTURES, "image", root / "media" / PICTURES)
        return road(daemon, root / "work")

    return daemonscript.main("daemon-media-commands", __doc__, argv, "plume-media-", prepare,
                             scenario)


if __name__ == "__main__":
    sys.exit(main())
