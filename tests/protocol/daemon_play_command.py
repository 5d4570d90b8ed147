#!/usr/bin/env python3
"""The outside client's "play" command, as the README has a newcomer run it, against a running
PlumeDaemon on 127.0.0.1: a 720p video shared over D-Bus, `plumeclient.py play` prints a URL
that ffmpeg plays to the end at the source's picture size; with the daemon's default bandwidth
the same video is smaller; a path outside the shares fails with a FAIL line and exit 1.

    python3 daemon_play_command.py --daemon PATH

Exit 0 on success, 1 on failure.
"""

import subprocess
import sys
from pathlib import Path

SUPPORT = Path(__file__).resolve().parents[1] / "support"
sys.path.insert(0, str(SUPPORT))

import daemonscript  # noqa: E402
import plumedaemon  # noqa: E402
from daemonscript import av_clip, expect, tool, video_size  # noqa: E402

CLIENT = SUPPORT / "plumeclient.py"
CLIP_NAME = "Harbour at Dawn.mp4"
CLIP_SECONDS = 2.0
CLIP_SIZE = (1280, 720)
# What the daemon's own default bandwidth (512000) makes of a 720p source.
DEFAULT_BANDWIDTH = 512000
DEFAULT_BANDWIDTH_SIZE = (400, 224)
DURATION_SLACK = 0.6


def play_command(port, *arguments):
    """Runs the client's play command; (exit code, stdout lines, stderr)."""
    done = subprocess.run([sys.executable, str(CLIENT), "--port", str(port), "--timeout", "120",
                           "play", *arguments],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    return (done.returncode, done.stdout.decode(errors="replace").splitlines(),
            done.stderr.decode(errors="replace"))


def played(url):
    """What ffprobe sees of the stream, after ffmpeg has decoded all of it cleanly."""
    code, _, err = tool(["ffmpeg", "-hide_banner", "-v", "error", "-i", url, "-f", "null", "-"])
    expect(code == 0 and not err.strip(),
           "ffmpeg playing %s: %s" % (url, err.decode(errors="replace")))
    return daemonscript.probe(url)


def scenario(daemon, root):
    plumedaemon.share_folder(daemon.folder, "Movies", "video", root / "media")
    path = "/Movies/" + CLIP_NAME

    code, lines, err = play_command(daemon.port, path)
    expect(code == 0 and len(lines) == 1, "play printed %r, exit %d: %s" % (lines, code, err))
    url = lines[0]
    expect(url.startswith("http://127.0.0.1:%d/" % daemon.port) and url.endswith(".m3u8"),
           "play printed %r" % url)
    whole = played(url)
    expect(video_size(whole) == CLIP_SIZE,
           "the stream's pictures are %r, the source's %r" % (video_size(whole), CLIP_SIZE))
    seconds = float(whole["format"]["duration"])
    expect(abs(seconds - CLIP_SECONDS) <= DURATION_SLACK, "the stream lasts %s s" % seconds)

    # The bandwidth given is the one asked: the daemon's default makes the picture smaller.
    code, lines, err = play_command(daemon.port, path, "--bandwidth", str(DEFAULT_BANDWIDTH))
    expect(code == 0 and len(lines) == 1, "play printed %r, exit %d: %s" % (lines, code, err))
    small = video_size(played(lines[0]))
    expect(small == DEFAULT_BANDWIDTH_SIZE,
           "at %d bit/s the pictures are %r" % (DEFAULT_BANDWIDTH, small))

    code, lines, err = play_command(daemon.port, "/Movies/missing.mp4")
    expect(code == 1 and not lines and err.startswith("FAIL play:"),
           "play of a missing file: exit %d, %r %r" % (code, lines, err))
    return "%s at %dx%d for %.2f s; %dx%d at %d bit/s" % (
        url, CLIP_SIZE[0], CLIP_SIZE[1], seconds, small[0], small[1], DEFAULT_BANDWIDTH)


def main(argv=None):
    def prepare(root):
        (root / "media").mkdir()
        av_clip(root / "media" / CLIP_NAME, CLIP_SECONDS, CLIP_SIZE)

    return daemonscript.main("daemon-play-command", __doc__, argv, "plume-play-", prepare,
                             scenario)


if __name__ == "__main__":
    sys.exit(main())
