#!/usr/bin/env python3
"""The times of Smooth Streaming through a running PlumeDaemon on 127.0.0.1, as players see
them: a minute of 25 pictures a second whose picture flashes white and whose sound beeps at
every whole second, played from the start and from a seek, with B-frames (the high profile of a
wide bandwidth) and without (the default bandwidth).

- Our own reading of the fragments: every picture lasts 40 ms, each video fragment lasts what
  the manifest gives its chunk (so each starts where the manifest says), the pictures are shown
  one every 40 ms without a gap or a repeat until the presentation's end, and each audio
  fragment starts within one AAC frame of its chunk.
- ffmpeg reading the video fragments behind an init segment: every picture lasts 40 ms and
  follows the last by 40 ms.
- GStreamer playing the manifest URL: every picture of the source, 40 ms apart; the sound
  without holes; each beep, the first sound of its second, within 40 ms of its flash, the
  first picture of its second, in every fragment.

    python3 daemon_ssf_timing.py --daemon PATH

Exit 0 on success, 1 on failure.
"""

import struct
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
CLIP = "beeps.mkv"
SECONDS = 60
FPS = 25
FRAME = 10000000 // FPS
# Sound in frames of 40 ms: at a whole second a sound frame and a picture begin together.
SOUND_RATE = 44100
# A wide bandwidth gets the high profile, whose B-frames are shown after they are decoded.
WIDE = 10240000
# (bandwidth or None for the default, where to start)
CASES = [(WIDE, 0.0), (WIDE, 40.0), (None, 0.0)]
SYNC = 0.040
# Matroska stamps are in milliseconds.
STAMP_SLACK = 0.0015
# A player reads the minute in seconds; one that waits this long waits for ever.
PLAYER_SECONDS = 300
# GStreamer 1.22 now and then never leaves buffering at the start of a stream (see
# tests/hls/daemon_every_picture.py): such a try is made again on a stream started anew, with
# the other player. A count or a time that is wrong is never tried again.
GSTREAMER_PLAYERS = ("playbin", "playbin3")
GSTREAMER_TRIES = 3
GSTREAMER_TRY_SECONDS = 150
# The longest step between two sound buffers: two AAC frames at 44.1 kHz and the stamps'
# milliseconds. 8 s are no whole number of AAC frames at 44.1 kHz, so each audio fragment
# starts up to a frame after its chunk, where the player puts it: the joins of two fragments
# overlap or leave a hole by less than a frame.
SOUND_HOLE = 0.048
# Brightness of the white flash against the test picture.
FLASH_LUMA = 200
BEEP_LEVEL = 8000


def make_clip(path):
    flash = ("testsrc2=size=160x90:rate=%d:duration=%d,drawbox=x=0:y=0:w=iw:h=ih:color=white:"
             "t=fill:enable='lt(mod(t,1),0.02)'" % (FPS, SECONDS))
    beep = ("aevalsrc='if(lt(mod(t,1),0.04),0.8*sin(2*PI*1000*t),0)':s=%d:n=%d:d=%d"
            % (SOUND_RATE, SOUND_RATE * 40 // 1000, SECONDS))
    daemonscript.ffmpeg(["-f", "lavfi", "-i", flash, "-f", "lavfi", "-i", beep,
                         "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                         "-c:a", "pcm_s16le"], path)


def fetch_all(url):
    """The manifest's streams and every fragment's samples, as a player fetches them."""
    status, _, body = ssf.curl(url)
    expect(status == 200, "manifest status %d" % status)
    total, streams = ssf.read_manifest(body.decode("utf-8"))
    video, audio = streams["video"], streams["audio"]
    expect(len(video["chunks"]) == len(audio["chunks"]), "chunk counts %d and %d"
           % (len(video["chunks"]), len(audio["chunks"])))
    fragments = {"video": [], "audio": []}
    for number in range(len(video["chunks"])):
        for kind, track, stream in (("video", 2, video), ("audio", 1, audio)):
            status, _, body = ssf.curl(ssf.fragment_url(url, stream, number))
            expect(status == 200, "%s fragment %d: status %d" % (kind, number, status))
            fragments[kind].append(body)
    samples = {kind: [ssf.parse_samples(body, kind == "video", 2 if kind == "video" else 1,
                                        number + 1)
                      for number, body in enumerate(bodies)]
               for kind, bodies in fragments.items()}
    return total, streams, fragments, samples


def delay_of(fragment):
    """How late a fragment's first picture, a key frame, is shown."""
    return fragment[0][1]


def check_own_reading(total, streams, samples, pictures, what):
    """The fragments' times as the manifest and their trun boxes give them."""
    chunks = streams["video"]["chunks"]
    starts = [sum(chunks[:k]) for k in range(len(chunks))]
    shown = []
    for k, fragment in enumerate(samples["video"]):
        durations = [duration for duration, _, _, _ in fragment]
        odd = [(i, d) for i, d in enumerate(durations) if d != FRAME]
        expect(not odd, "%s: video fragment %d has pictures of other lengths (index, 100 ns):"
               " %r" % (what, k, odd[:8]))
        # The last chunk runs on while the last pictures are shown.
        chunk = chunks[k] if k + 1 < len(chunks) else total - starts[k] - delay_of(fragment)
        expect(sum(durations) == chunk, "%s: video fragment %d lasts %d, the manifest says %d"
               % (what, k, sum(durations), chunk))
        decode = starts[k]
        for duration, offset, _, _ in fragment:
            shown.append(decode + offset)
            decode += duration
    shown.sort()
    expect(len(shown) == pictures, "%s: %d pictures in the fragments, the source has %d"
           % (what, len(shown), pictures))
    delay = shown[0]
    expect(0 <= delay <= 2 * FRAME, "%s: the first picture is shown at %d" % (what, delay))
    wrong = [(i, t) for i, t in enumerate(shown) if t != delay + i * FRAME]
    expect(not wrong, "%s: pictures not shown every 40 ms from %d: %r"
           % (what, delay, wrong[:8]))
    # A player that ends the stream at the presentation's end, or at its last chunk's end,
    # shows the last picture whole.
    expect(shown[-1] + FRAME == total == sum(chunks),
           "%s: the last picture ends at %d, the presentation at %d, its chunks at %d"
           % (what, shown[-1] + FRAME, total, sum(chunks)))

    sound_chunks = streams["audio"]["chunks"]
    frame = None
    decode = 0
    for k, fragment in enumerate(samples["audio"]):
        manifest_start = sum(sound_chunks[:k])
        durations = [duration for duration, _, _, _ in fragment]
        frame = frame or max(durations)
        odd = [(i, d) for i, d in enumerate(durations) if abs(d - frame) > 1]
        expect(not odd, "%s: audio fragment %d has samples of other lengths: %r"
               % (what, k, odd[:8]))
        # Where the fragment's sound lies in the stream against where the manifest puts it.
        expect(0 <= decode - manifest_start < frame + 1,
               "%s: audio fragment %d starts at %d, the manifest says %d"
               % (what, k, decode, manifest_start))
        decode += sum(durations)
    return delay


def check_ffmpeg_reading(work, streams, fragments, samples, pictures, what):
    """ffmpeg reading the video fragments behind an init segment of their track: pictures
    40 ms long, 40 ms apart."""
    annex_b = work / "video.h264"
    annex_b.write_bytes(ssf.annex_b(streams["video"]["private"],
                                    [(d, p, f) for fragment in samples["video"]
                                     for d, _, p, f in fragment]))
    made = work / "init.mp4"
    daemonscript.ffmpeg(["-i", str(annex_b), "-map", "0:v", "-c", "copy", "-frames:v", "1",
                         "-streamid", "0:2", "-use_stream_ids_as_track_ids", "1",
                         "-video_track_timescale", "10000000",
                         "-movflags", "empty_moov+frag_keyframe"], made, "an init segment")
    data = made.read_bytes()
    init, at = b"", 0
    while at + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind in (b"ftyp", b"moov"):
            init += data[at:at + size]
        at += max(size, 8)
    joined = work / "video.mp4"
    joined.write_bytes(init + b"".join(fragments["video"]))
    code, out, err = tool(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "frame=pts_time,pkt_duration_time", "-of", "csv=p=0", str(joined)])
    expect(code == 0, "%s: ffprobe %s: %s" % (what, joined, err.decode(errors="replace")))
    rows = [line.split(",") for line in out.decode().split() if line.strip()]
    expect(len(rows) == pictures, "%s: ffmpeg reads %d pictures, the source has %d"
           % (what, len(rows), pictures))
    times = [float(row[0]) for row in rows]
    long = [(i, row[1]) for i, row in enumerate(rows) if abs(float(row[1]) - 0.04) > 1e-6]
    expect(not long, "%s: ffmpeg's pictures of other lengths: %r" % (what, long[:8]))
    steps = [(i, times[i + 1] - times[i]) for i in range(len(times) - 1)
             if abs(times[i + 1] - times[i] - 0.04) > 1e-6]
    expect(not steps, "%s: ffmpeg's pictures not 40 ms apart: %r" % (what, steps[:8]))


class PlayerFailed(Failure):
    """A player that did not play the stream to its end."""


def gstreamer_play(url, work, element):
    """The pictures and sound GStreamer's player makes, stamped, in two Matroska files."""
    pictures, sound = work / "pictures.mkv", work / "sound.mkv"
    for path in (pictures, sound):
        if path.exists():
            path.unlink()
    arguments = ["gst-launch-1.0", element, "uri=" + url, "connection-speed=100000",
                 "video-sink=videoconvert ! video/x-raw,format=I420 ! matroskamux ! "
                 "filesink sync=false location=%s" % pictures,
                 "audio-sink=audioconvert ! audio/x-raw,format=S16LE,channels=1 ! matroskamux ! "
                 "filesink sync=false location=%s" % sound]
    try:
        code, out, err = tool(arguments, timeout=GSTREAMER_TRY_SECONDS)
    except subprocess.TimeoutExpired as error:
        raise PlayerFailed("GStreamer %s playing %s did not end in %d s: %s" % (
            element, url, GSTREAMER_TRY_SECONDS,
            (error.stdout or b"")[-600:].decode(errors="replace")))
    text = out.decode(errors="replace")
    if not (code == 0 and "Got EOS" in text and pictures.exists() and sound.exists()):
        raise PlayerFailed("GStreamer %s playing %s: %s %s" % (
            element, url, text[-1000:], err.decode(errors="replace")[-1000:]))
    return pictures, sound


def picture_times(path):
    """(time, mean luma) of every picture of a file."""
    code, out, err = tool(["ffprobe", "-v", "error", "-f", "lavfi", "-i",
                           "movie=%s,signalstats" % path, "-show_entries",
                           "frame=pts_time:frame_tags=lavfi.signalstats.YAVG", "-of", "csv=p=0"])
    expect(code == 0, "ffprobe %s: %s" % (path, err.decode(errors="replace")))
    rows = [line.split(",") for line in out.decode().split() if line.strip()]
    return [(float(row[0]), float(row[1])) for row in rows]


def beep_onsets(path, rate=8000):
    """The time of every beep's first loud sample, silence filling any gap in the stamps, and
    the sound's first and last stamps."""
    code, out, err = tool(["ffprobe", "-v", "error", "-show_entries", "frame=pts_time",
                           "-of", "csv=p=0", str(path)])
    expect(code == 0, "ffprobe %s: %s" % (path, err.decode(errors="replace")))
    stamps = [float(line.split(",")[0]) for line in out.decode().split() if line.strip()]
    done = subprocess.run(["ffmpeg", "-hide_banner", "-v", "error", "-i", str(path), "-af",
                           "aresample=%d:async=1:first_pts=0" % rate, "-ac", "1", "-f", "s16le",
                           "-"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=240)
    expect(done.returncode == 0, "ffmpeg %s: %s" % (path, done.stderr.decode(errors="replace")))
    values = struct.unpack("<%dh" % (len(done.stdout) // 2), done.stdout[:len(done.stdout) // 2 * 2])
    onsets, quiet = [], rate
    for index, value in enumerate(values):
        if abs(value) > BEEP_LEVEL:
            if quiet >= rate // 2:
                onsets.append(index / rate)
            quiet = 0
        else:
            quiet += 1
    return onsets, stamps


def check_gstreamer(picture_file, sound_file, pictures, start, what):
    seen = picture_times(picture_file)
    expect(len(seen) == pictures, "%s: GStreamer shows %d pictures, the source has %d"
           % (what, len(seen), pictures))
    times = [time for time, _ in seen]
    steps = [(round(times[i], 4), round(times[i + 1] - times[i], 4))
             for i in range(len(times) - 1)
             if abs(times[i + 1] - times[i] - 0.04) > STAMP_SLACK]
    expect(not steps, "%s: GStreamer's pictures not 40 ms apart (at, step): %r"
           % (what, steps[:8]))
    flashes = [time for time, luma in seen if luma > FLASH_LUMA]
    onsets, stamps = beep_onsets(sound_file)
    expected = SECONDS - int(start)
    expect(len(flashes) == expected and len(onsets) == expected,
           "%s: %d flashes and %d beeps, the source has %d" % (what, len(flashes), len(onsets),
                                                               expected))
    apart = [(round(f, 3), round(b - f, 4)) for f, b in zip(flashes, onsets)
             if abs(b - f) > SYNC]
    expect(not apart, "%s: beeps more than 40 ms from their flash (flash, beep - flash): %r"
           % (what, apart[:8]))
    # The sound runs on over the fragments' joins: no hole of a sound frame or more.
    holes = [(round(stamps[i], 4), round(stamps[i + 1] - stamps[i], 4))
             for i in range(len(stamps) - 1) if stamps[i + 1] - stamps[i] > SOUND_HOLE]
    expect(not holes, "%s: GStreamer's sound has holes (at, step): %r" % (what, holes[:8]))
    return max(abs(b - f) for f, b in zip(flashes, onsets))


def road(client, media, work):
    expect_ok(client.hello(), "hello")
    expect_ok(client.login("", ""), "login")
    said = []
    for bandwidth, start in CASES:
        what = "%s from %g s" % ("default bandwidth" if bandwidth is None else
                                 "%d bit/s" % bandwidth, start)
        pictures = (SECONDS - int(start)) * FPS
        arguments = {"path": "/Videos/" + CLIP, "protocol": "ssf", "seek": start}
        if bandwidth is not None:
            arguments["bandwidth"] = bandwidth
        played = client.session_command(PATH_VIDEO, "play", arguments)
        expect_ok(played, "play %s" % what)
        url = played["url"]
        total, streams, fragments, samples = fetch_all(url)
        delay = check_own_reading(total, streams, samples, pictures, what)
        check_ffmpeg_reading(work, streams, fragments, samples, pictures, what)
        # GStreamer plays the stream started anew, as a player that comes to it.
        files, lost = None, []
        while files is None:
            expect_ok(client.session_command(PATH_VIDEO, "stop", {"path": "/Videos/" + CLIP,
                                                                  "async": False}), "stop")
            played = client.session_command(PATH_VIDEO, "play", arguments)
            expect_ok(played, "play %s again" % what)
            try:
                files = gstreamer_play(played["url"], work, GSTREAMER_PLAYERS[len(lost) % 2])
            except PlayerFailed as error:
                lost.append(str(error)[:400])
                expect(len(lost) < GSTREAMER_TRIES, "%s: %s" % (what, " / ".join(lost)))
        worst = check_gstreamer(files[0], files[1], pictures, start, what)
        expect_ok(client.session_command(PATH_VIDEO, "stop", {"path": "/Videos/" + CLIP,
                                                              "async": False}), "stop")
        said.append("%s: %d pictures shown from %.3f s, beeps within %.1f ms"
                    % (what, pictures, delay / 1e7, worst * 1000))
    expect_ok(client.logout(), "logout")
    return "; ".join(said)


def main(argv=None):
    def prepare(root):
        (root / "work").mkdir()
        (root / "media").mkdir()
        make_clip(root / "media" / CLIP)

    def scenario(daemon, root):
        plumedaemon.share_folder(daemon.folder, "Videos", "video", root / "media")
        with daemonscript.client(daemon, timeout=PLAYER_SECONDS) as client:
            return road(client, root / "media", root / "work")

    return plumedaemon.run_scenario("daemon-ssf-timing", __doc__, argv, "plume-ssf-timing-",
                                    prepare, scenario, (Failure, plumeclient.PlumeError,
                                                        ssf.FragmentError))


if __name__ == "__main__":
    sys.exit(main())
