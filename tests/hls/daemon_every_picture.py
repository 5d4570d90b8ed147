#!/usr/bin/env python3
"""Every picture through a running PlumeDaemon on 127.0.0.1, as real players count them: clips
with sound, without sound and with B-frames played from the start, after a seek ("seek" asks
for the preview at a time, "play" starts there) and after a resume ("stop" with the progress,
"play" from the stored progress), over Smooth Streaming (ffmpeg reading the fragments' samples) and
HTTP Live Streaming (the ffmpeg tool), and with GStreamer's players too. The count is every
picture of the source from where the stream starts.

    python3 daemon_every_picture.py --daemon PATH

Exit 0 on success, 1 on failure.
"""

import json
import shutil
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve()
sys.path.insert(0, str(HERE.parents[1] / "support"))
sys.path.insert(0, str(HERE.parents[1] / "proc"))

import daemonscript  # noqa: E402
import plumeclient  # noqa: E402
import plumedaemon  # noqa: E402
import ssf_fragments as ssf  # noqa: E402
from daemonscript import Failure, expect, expect_ok, tool  # noqa: E402

PATH_VIDEO = "/proc/video"
PLAIN = ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"]
# Three B-frames between references, and an odd count of pictures.
B_FRAMES = ["-c:v", "libx264", "-preset", "medium", "-bf", "3", "-pix_fmt", "yuv420p"]
# (file, seconds, with sound, video options, where seek and resume start, protocols). Sound
# comes in 40 ms frames beside 25 pictures a second: at a multiple of 40 ms a sound frame and a
# picture begin together, so every picture from there on belongs to the stream.
CLIPS = [
    ("a-60s.mkv", 60, True, PLAIN, 40.0, ("ssf", "httplive")),
    ("e-1s.mkv", 1, True, PLAIN, 0.48, ("ssf", "httplive")),
    ("video-only-2s.mkv", 2, False, PLAIN, 0.96, ("ssf", "httplive")),
    ("b-frames-33.mkv", 1.32, True, B_FRAMES, 0.52, ("ssf", "httplive")),
]
MODES = ("start", "seek", "resume")
# GStreamer 1.22 loses a race on streams whose only segment or fragment arrives whole before its
# pipeline is ready (seen with every byte answered 200): playbin's Smooth Streaming demuxer
# leaves it buffering for ever, playbin3's HLS demuxer fails with "Can't push EOS on non-exposed
# pad". The half-second streams a seek or resume leaves of these clips are such streams, so
# GStreamer plays them with playbin3, on a stream started anew for each try. A count that is
# wrong is never tried again.
GSTREAMER_PLAYER = {"start": "playbin", "seek": "playbin3", "resume": "playbin3"}
GSTREAMER_TRIES = 5
# A try that has not ended by then lost the race: the clips play in a second.
GSTREAMER_TRY_SECONDS = 60
# Stamps are rounded to the container's time base.
STAMP_SLACK = 0.001
# A player reads these clips in seconds; one that waits this long waits for ever.
PLAYER_SECONDS = 240


def make_clip(path, seconds, sound, video):
    arguments = ["-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=%g" % seconds]
    if sound:
        arguments += ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:"
                      "samples_per_frame=1764:duration=%g" % seconds]
    arguments += video
    if sound:
        arguments += ["-c:a", "pcm_s16le"]
    daemonscript.ffmpeg(arguments, path)


def pictures_from(path, start):
    """Pictures of a file's video from `start` seconds on, as the ffmpeg decoder makes them."""
    code, out, err = tool(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "frame=best_effort_timestamp_time", "-of", "csv=p=0", str(path)])
    expect(code == 0, "ffprobe %s: %s" % (path, err.decode(errors="replace")))
    times = [float(line.split(",")[0]) for line in out.decode().split()
             if line.split(",")[0].strip()]
    return sum(1 for time in times if time >= start - STAMP_SLACK)


class PlayerFailed(Failure):
    """A player that ended without playing the stream to its end."""


def gstreamer_pictures(url, work, element):
    """Pictures GStreamer's player decodes, written out one by one as raw video."""
    player = shutil.which("gst-launch-1.0")
    expect(player is not None, "gst-launch-1.0 is not installed")
    pictures = work / "gstreamer.y4m"
    if pictures.exists():
        pictures.unlink()
    # The fastest variant all the way: a switch between variants is not what is counted.
    arguments = [player, element, "uri=" + url, "connection-speed=100000",
                 "video-sink=videoconvert ! video/x-raw,format=I420 ! y4menc ! "
                 "filesink sync=false location=%s" % pictures,
                 "audio-sink=fakesink sync=false"]
    try:
        code, out, err = tool(arguments, timeout=GSTREAMER_TRY_SECONDS)
    except subprocess.TimeoutExpired as error:
        raise PlayerFailed("GStreamer %s playing %s did not end in %d s: %s" % (
            element, url, GSTREAMER_TRY_SECONDS,
            (error.stdout or b"")[-600:].decode(errors="replace")))
    text = out.decode(errors="replace")
    if not (code == 0 and "Got EOS" in text and pictures.exists()):
        raise PlayerFailed("GStreamer %s playing %s: %s %s" % (
            element, url, text[-1000:], err.decode(errors="replace")[-1000:]))
    # Each picture begins with its own header line.
    return pictures.read_bytes().count(b"FRAME\n")


def ffmpeg_hls_pictures(url):
    code, out, err = tool(["ffmpeg", "-hide_banner", "-nostats", "-v", "error", "-i", url,
                           "-f", "null", "-", "-progress", "pipe:1"], timeout=PLAYER_SECONDS)
    expect(code == 0 and not err.strip(),
           "ffmpeg reading %s: %s" % (url, err.decode(errors="replace")))
    frames = [int(line.split("=", 1)[1]) for line in out.decode().splitlines()
              if line.startswith("frame=")]
    expect(frames, "ffmpeg reading %s reported no progress" % url)
    return frames[-1]


def ffmpeg_ssf_pictures(url, work, track):
    """Pictures ffmpeg decodes from every video fragment's samples, as a player fetches them."""
    status, _, body = ssf.curl(url)
    expect(status == 200, "manifest status %d" % status)
    _, streams = ssf.read_manifest(body.decode("utf-8"))
    video = streams["video"]
    samples = []
    for number in range(len(video["chunks"])):
        status, _, fragment = ssf.curl(ssf.fragment_url(url, video, number))
        expect(status == 200, "video fragment %d: status %d" % (number, status))
        samples += ssf.parse_fragment(fragment, True, track, number + 1)
    rebuilt = work / "rebuilt.h264"
    rebuilt.write_bytes(ssf.annex_b(video["private"], samples))
    code, out, err = tool(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                           "-show_entries", "stream=nb_read_frames", "-print_format", "json",
                           str(rebuilt)])
    expect(code == 0, "ffprobe %s: %s" % (rebuilt, err.decode(errors="replace")))
    streams = json.loads(out.decode()).get("streams", [])
    return int(streams[0].get("nb_read_frames", 0)) if streams else 0


def play(client, path, protocol, seek):
    played = client.session_command(PATH_VIDEO, "play", {"path": path, "protocol": protocol,
                                                         "seek": seek})
    expect_ok(played, "play %s as %s from %r" % (path, protocol, seek))
    return played


def started_stream(client, path, protocol, mode, at):
    """The play reply of a stream started as `mode` says."""
    if mode == "start":
        return play(client, path, protocol, 0)
    played = play(client, path, protocol, 0)
    # The stream runs: the manifest or master playlist starts it.
    status, _, _ = ssf.curl(played["url"])
    expect(status == 200, "%s: status %d" % (played["url"], status))
    if mode == "seek":
        # The preview stops the stream whether or not it finds a picture; the count is of the
        # stream that follows.
        preview = client.session_command(PATH_VIDEO, "seek", {"path": path, "seek": at})
        expect(preview.get("error") in (None, "err.media.no.preview"),
               "seek %s to %g: %r" % (path, at, preview.get("error")))
        return play(client, path, protocol, at)
    progress = at * 100.0 / float(played["duration"])
    expect_ok(client.session_command(PATH_VIDEO, "stop", {"path": path, "progress": progress,
                                                          "async": False}), "stop")
    resumed = play(client, path, protocol, -1)
    expect(abs(float(resumed.get("seek", -1)) - at) < STAMP_SLACK,
           "resumed at %r, stopped at %g" % (resumed.get("seek"), at))
    return resumed


def road(client, media, work):
    expect_ok(client.hello(), "hello")
    expect_ok(client.login("", ""), "login")
    said = []
    missed = []
    retried = []
    for name, _, sound, _, at, protocols in CLIPS:
        path = "/Videos/" + name
        for protocol in protocols:
            for mode in MODES:
                start = 0.0 if mode == "start" else at
                expected = pictures_from(media / name, start)
                expect(expected > 0, "%s holds no picture from %g s" % (name, start))
                players = [("GStreamer", GSTREAMER_TRIES,
                            lambda url, element=GSTREAMER_PLAYER[mode]:
                            gstreamer_pictures(url, work, element))]
                if protocol == "ssf":
                    # The video is the second track when there is sound.
                    track = 2 if sound else 1
                    players.append(("ffmpeg", 1, lambda url, track=track:
                                    ffmpeg_ssf_pictures(url, work, track)))
                else:
                    players.append(("ffmpeg", 1, ffmpeg_hls_pictures))
                for player, tries, count in players:
                    what = "%s %s %s (%g s) with %s" % (name, protocol, mode, start, player)
                    lost = []
                    got = None
                    while got is None:
                        played = started_stream(client, path, protocol, mode, at)
                        try:
                            got = count(played["url"])
                        except PlayerFailed as error:
                            lost.append(str(error)[:400])
                            if len(lost) >= tries:
                                got = -1
                        except (Failure, subprocess.TimeoutExpired) as error:
                            lost.append(str(error)[:600])
                            got = -1
                        expect_ok(client.session_command(PATH_VIDEO, "stop", {
                            "path": path, "async": False}), "stop")
                    if got < 0:
                        # Every case is tried; the failure lists them all.
                        missed.append("%s: %s" % (what, " / ".join(lost)))
                    elif got != expected:
                        missed.append("%s: %d pictures, the source has %d from there"
                                      % (what, got, expected))
                    elif lost:
                        retried.append("%s after %d lost race(s)" % (what, len(lost)))
                said.append("%s %s %s %d" % (name, protocol, mode, expected))
    expect(not missed, "; ".join(missed))
    expect_ok(client.logout(), "logout")
    return "; ".join(said + retried)


def main(argv=None):
    def prepare(root):
        (root / "work").mkdir()
        (root / "media").mkdir()
        for name, seconds, sound, video, _, _ in CLIPS:
            make_clip(root / "media" / name, seconds, sound, video)

    def scenario(daemon, root):
        plumedaemon.share_folder(daemon.folder, "Videos", "video", root / "media")
        with daemonscript.client(daemon, timeout=PLAYER_SECONDS) as client:
            return road(client, root / "media", root / "work")

    return plumedaemon.run_scenario("daemon-every-picture", __doc__, argv, "plume-pictures-",
                                    prepare, scenario, (Failure, plumeclient.PlumeError,
                                                        ssf.FragmentError))


if __name__ == "__main__":
    sys.exit(main())
