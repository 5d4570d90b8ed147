#!/usr/bin/env python3
"""One client's road through a running PlumeDaemon on 127.0.0.1: a folder shared through the
daemon's D-Bus control link, hello, login, the folder listed, a video played as HTTP Live
Streaming and read to the end by ffmpeg, stopped half way, resumed, its progress cleared, and
a preview picture asked for.

    python3 daemon_video_road.py --daemon PATH

Exit 0 on success, 1 on failure.
"""

import base64
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import daemonscript  # noqa: E402
import plumeclient  # noqa: E402
import plumedaemon  # noqa: E402
from daemonscript import av_clip, expect, expect_ok, probe, tool, video_size  # noqa: E402

PATH_VIDEO = "/proc/video"
PATH_INFO = "/proc/info"
CLIP_NAME = "Road Trip.mp4"
CLIP_SECONDS = 6.0
CLIP_WIDTH = 320
CLIP_HEIGHT = 240
# Segment cuts and the audio tail may move the end by a fraction of a second.
DURATION_SLACK = 0.6


def play_to_end(url, copy):
    """Plays the first variant of the stream to its end, keeping what was read."""
    code, _, err = tool(["ffmpeg", "-hide_banner", "-v", "error", "-y", "-i", url,
                         "-map", "0:p:0", "-c", "copy", str(copy)])
    expect(code == 0 and not err.strip(),
           "ffmpeg reading %s: %s" % (url, err.decode(errors="replace")))
    code, _, err = tool(["ffmpeg", "-hide_banner", "-v", "error", "-i", str(copy),
                         "-f", "null", "-"])
    expect(code == 0 and not err.strip(),
           "the stream read does not decode cleanly: %s" % err.decode(errors="replace"))
    return probe(copy)


def near(value, wanted, slack=DURATION_SLACK):
    return abs(float(value) - wanted) <= slack


def video(client, action, extra):
    return client.session_command(PATH_VIDEO, action, extra)


def road(client, work):
    expect_ok(client.hello(), "hello")
    expect_ok(client.login("", ""), "login")

    home = client.session_command(plumeclient.PATH_LIST, "home")
    expect_ok(home, "list home")
    names = [folder.get("name") for folder in home.get("folders", [])]
    expect("Videos" in names, "home lists %r" % names)
    listed = client.session_command(plumeclient.PATH_LIST, "list",
                                    {"path": "/Videos", "media": "video"})
    expect_ok(listed, "list /Videos")
    files = [item.get("name") for item in listed.get("files", [])]
    expect(CLIP_NAME in files, "/Videos lists %r" % files)

    # Numbers and lists at their extremes are answered, within the commands' bounds.
    many = client.session_command(plumeclient.PATH_LIST, "list",
                                  {"path": "/Videos", "samples": 2 ** 30, "cache": 2 ** 62})
    expect_ok(many, "list /Videos with 2^30 samples")
    missing = ["/Videos/missing%d.mkv" % i for i in range(250)]
    items = client.session_command(PATH_INFO, "info-items",
                                   {"path-list": missing, "include-errors": True})
    expect_ok(items, "info-items of 250 paths")
    answered = [item.get("path") for item in items.get("items", [])]
    expect(answered == missing[:200], "info-items answered %d paths" % len(answered))

    path = "/Videos/" + CLIP_NAME
    played = video(client, "play", {"path": path, "protocol": "httplive"})
    expect_ok(played, "play")
    url = played.get("url", "")
    expect(url.startswith("http://127.0.0.1:%d/" % client.port), "play url %r" % url)
    expect(url.endswith(".m3u8"), "play url %r" % url)
    duration = float(played.get("duration", 0))
    expect(near(duration, CLIP_SECONDS), "play duration %r" % played.get("duration"))
    expect(float(played.get("seek", -1)) == 0.0, "play seek %r" % played.get("seek"))
    size = (played.get("width"), played.get("height"))
    expect(all(isinstance(side, int) and side > 0 for side in size), "play size %r" % (size,))

    whole = play_to_end(url, work / "whole.ts")
    expect(near(whole["format"]["duration"], CLIP_SECONDS),
           "the stream lasts %s s" % whole["format"]["duration"])
    expect(video_size(whole) == size,
           "the stream's pictures are %r, the reply said %r" % (video_size(whole), size))

    # Half way through, the client stops; the next play from stored progress starts there.
    stopped = video(client, "stop", {"path": path, "progress": 50, "async": False})
    expect_ok(stopped, "stop")
    resumed = video(client, "play", {"path": path, "protocol": "httplive", "seek": -1})
    expect_ok(resumed, "resumed play")
    expect(near(resumed.get("seek", -1), duration / 2, 0.001),
           "resumed at %r of %r s" % (resumed.get("seek"), duration))
    rest = play_to_end(resumed["url"], work / "rest.ts")
    expect(near(rest["format"]["duration"], CLIP_SECONDS / 2, 1.0),
           "the resumed stream lasts %s s" % rest["format"]["duration"])

    # A preview of the playing media.
    preview = video(client, "seek", {"path": path, "seek": 2.0})
    expect_ok(preview, "seek")
    picture = base64.b64decode(preview.get("image", ""))
    expect(picture[:3] == b"\xff\xd8\xff", "the preview is no JPEG picture")
    picture_file = work / "preview.jpg"
    picture_file.write_bytes(picture)
    expect(video_size(probe(picture_file)) is not None, "the preview does not decode")
    expect(near(preview.get("duration", 0), duration, 0.001), "seek duration %r" % preview)

    # Cleared progress: the next play starts at the beginning.
    expect_ok(video(client, "clear-progress", {"path": path}), "clear-progress")
    again = video(client, "play", {"path": path, "protocol": "httplive", "seek": -1})
    expect_ok(again, "play after clear-progress")
    expect(float(again.get("seek", -1)) == 0.0, "play after clear-progress seek %r" % again)

    # Stop and close name the media they mean; another path changes nothing.
    other = video(client, "close", {"path": "/Videos/other.mp4"})
    expect(other.get("error") == "err.media.path", "close of another path: %r" % other)
    expect_ok(video(client, "close", {"path": path, "async": False}), "close")
    expect_ok(client.logout(), "logout")
    return "%s s at %dx%d, stream %s s, resumed at %s s for %s s" % (
        duration, size[0], size[1], whole["format"]["duration"], resumed["seek"],
        rest["format"]["duration"])


def main(argv=None):
    def prepare(root):
        (root / "work").mkdir()
        (root / "media").mkdir()
        av_clip(root / "media" / CLIP_NAME, CLIP_SECONDS, (CLIP_WIDTH, CLIP_HEIGHT))

    def scenario(daemon, root):
        plumedaemon.share_folder(daemon.folder, "Videos", "video", root / "media")
        with daemonscript.client(daemon) as client:
            return road(client, root / "work")

    return daemonscript.main("daemon-video-road", __doc__, argv, "plume-road-", prepare,
                             scenario)


if __name__ == "__main__":
    sys.exit(main())
