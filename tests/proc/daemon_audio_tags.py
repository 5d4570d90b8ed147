#!/usr/bin/env python3
"""The info command of a running PlumeDaemon on an MP3 whose only tag is an ID3v1 block written
in Latin-1: the title comes back as the text it was, not with a replacement character, under
the UTF-8 locale the daemon runs in.

    python3 daemon_audio_tags.py --daemon PATH

Exit 0 on success, 1 on failure.
"""

import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import daemonscript  # noqa: E402
import plumedaemon  # noqa: E402
from daemonscript import expect, expect_ok, tool  # noqa: E402

PATH_INFO = "/proc/info"
TRACK_NAME = "tone.mp3"
TITLE = "Café"
# The euro sign is 0x80 in windows-1252 but a control character in Latin-1: it shows that the
# daemon's own tag reader decoded the block, not the container's metadata.
ARTIST = "Zoë Ørsted €"


def id3v1_block(title, artist):
    """A 128-byte ID3v1 tag: every text field 8-bit, padded with NUL bytes."""
    def field(text, size):
        data = text.encode("cp1252")[:size]
        return data + b"\0" * (size - len(data))
    return (b"TAG" + field(title, 30) + field(artist, 30) + field("", 30) + field("2024", 4)
            + field("", 30) + bytes([255]))


def make_track(path):
    code, _, err = tool([
        "ffmpeg", "-hide_banner", "-v", "error", "-y",
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1",
        "-c:a", "libmp3lame", "-b:a", "32k", "-id3v2_version", "0", "-write_id3v1", "0",
        "-map_metadata", "-1", str(path)])
    expect(code == 0, "ffmpeg could not make the track: %s" % err.decode(errors="replace"))
    with open(path, "ab") as track:
        track.write(id3v1_block(TITLE, ARTIST))


def check(client):
    expect_ok(client.hello(), "hello")
    expect_ok(client.login("", ""), "login")
    info = client.session_command(PATH_INFO, "info", {"path": "/Music/" + TRACK_NAME})
    expect_ok(info, "info")
    expect(info.get("type") == "audio", "info type %r" % info.get("type"))
    expect(info.get("title") == TITLE, "info title %r, wanted %r" % (info.get("title"), TITLE))
    expect(info.get("artist") == ARTIST,
           "info artist %r, wanted %r" % (info.get("artist"), ARTIST))
    expect_ok(client.logout(), "logout")
    return "title %r, artist %r" % (info["title"], info["artist"])


def main(argv=None):
    # The daemon's 8-bit text rule is about this locale.
    os.environ["LC_ALL"] = "C.UTF-8"

    def prepare(root):
        (root / "music").mkdir()
        make_track(root / "music" / TRACK_NAME)

    def scenario(daemon, root):
        plumedaemon.share_folder(daemon.folder, "Music", "audio", root / "music")
        with daemonscript.client(daemon, timeout=60) as client:
            return check(client)

    return daemonscript.main("daemon-audio-tags", __doc__, argv, "plume-tags-", prepare,
                                    scenario)


if __name__ == "__main__":
    sys.exit(main())
