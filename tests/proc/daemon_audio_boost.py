#!/usr/bin/env python3
"""The AC-3 audio boost through a running PlumeDaemon on 127.0.0.1: videos with AC-3 5.1 sound
are played as HTTP Live Streaming with and without the boost, and ffmpeg decodes the sound it
reads. A track peaking at -5.9 dBFS comes out louder and without a clipped sample; a quiet one
gets the whole boost.

    python3 daemon_audio_boost.py --daemon PATH

Exit 0 on success, 1 on failure.
"""

import array
import math
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import daemonscript  # noqa: E402
import plumedaemon  # noqa: E402
from daemonscript import expect, expect_ok, tool  # noqa: E402

PATH_VIDEO = "/proc/video"
CLIP_SECONDS = 8
# The boost the daemon gives AC-3 tracks unless the client says no.
AC3_BOOST = 2.49
# lavfi's sine sits at -18.06 dBFS; one tone per channel of 5.1.
SINE_DB = -18.06
TONES = (440, 550, 660, 110, 330, 770)
CLIPS = {"Loud.mkv": -5.9, "Quiet.mkv": -20.0}


def make_clip(path, peak_db):
    inputs = []
    for tone in TONES:
        inputs += ["-f", "lavfi", "-i",
                   "sine=frequency=%d:sample_rate=48000:duration=%d" % (tone, CLIP_SECONDS)]
    code, _, err = tool(
        ["ffmpeg", "-hide_banner", "-v", "error", "-y",
         "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=%d" % CLIP_SECONDS]
        + inputs
        + ["-filter_complex", "[1][2][3][4][5][6]join=inputs=6:channel_layout=5.1,volume=%.2fdB[a]"
           % (peak_db - SINE_DB),
           "-map", "0:v", "-map", "[a]", "-c:v", "libx264", "-preset", "ultrafast",
           "-pix_fmt", "yuv420p", "-c:a", "ac3", "-b:a", "448k", str(path)])
    expect(code == 0, "ffmpeg could not make %s: %s" % (path.name, err.decode(errors="replace")))


def heard(url):
    """The stream's sound as ffmpeg decodes it: (samples, clipped, rms of full scale)."""
    code, out, err = tool(["ffmpeg", "-hide_banner", "-v", "error", "-i", url,
                           "-map", "0:a:0", "-c:a", "pcm_s16le", "-f", "s16le", "-"])
    expect(code == 0 and out, "ffmpeg reading %s: %s" % (url, err.decode(errors="replace")))
    samples = array.array("h")
    samples.frombytes(out[:len(out) // 2 * 2])
    clipped = sum(1 for value in samples if value >= 32767 or value <= -32768)
    rms = math.sqrt(sum(float(value) * value for value in samples) / len(samples)) / 32768
    return len(samples), clipped, rms


def play(client, name, boost):
    path = "/Videos/" + name
    played = client.session_command(PATH_VIDEO, "play", {
        "path": path, "protocol": "httplive", "audio-boost-ac3": boost})
    expect_ok(played, "play %s" % name)
    wanted = AC3_BOOST if boost else 1.0
    expect(abs(float(played.get("audio-boost", 0)) - wanted) < 1e-6,
           "play %s answered audio-boost %r" % (name, played.get("audio-boost")))
    result = heard(played["url"])
    expect_ok(client.session_command(PATH_VIDEO, "close", {"path": path, "async": False}),
              "close %s" % name)
    return result


def boost(client):
    expect_ok(client.hello(), "hello")
    expect_ok(client.login("", ""), "login")
    report = []
    for name in CLIPS:
        count, clipped, plain = play(client, name, False)
        boosted_count, boosted_clipped, louder = play(client, name, True)
        expect(boosted_count > 0 and clipped == 0, "%s: %d clipped unboosted" % (name, clipped))
        expect(boosted_clipped == 0,
               "%s: %d of %d samples clipped by the boost" % (name, boosted_clipped, boosted_count))
        gain = louder / plain
        expect(gain > 1.2, "%s: the boost made it %.2f times as loud" % (name, gain))
        if name == "Quiet.mkv":
            expect(abs(gain - AC3_BOOST) < 0.1 * AC3_BOOST,
                   "%s: the whole boost is %.2f, not %.2f" % (name, AC3_BOOST, gain))
        report.append("%s %.2fx, 0 of %d clipped" % (name, gain, boosted_count))
    expect_ok(client.logout(), "logout")
    return "; ".join(report)


def main(argv=None):
    def prepare(root):
        (root / "media").mkdir()
        for name, peak in CLIPS.items():
            make_clip(root / "media" / name, peak)

    def scenario(daemon, root):
        plumedaemon.share_folder(daemon.folder, "Videos", "video", root / "media")
        with daemonscript.client(daemon, timeout=120) as client:
            return boost(client)

    return daemonscript.main("daemon-audio-boost", __doc__, argv, "plume-boost-", prepare,
                                    scenario)


if __name__ == "__main__":
    sys.exit(main())
