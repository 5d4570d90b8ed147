#!/usr/bin/env python3
"""Smooth Streaming through a running PlumeDaemon on 127.0.0.1: "/proc/video" "play" with the
protocol "ssf", the client manifest read with curl and compared byte for byte, every fragment
fetched and its boxes checked, the samples rebuilt as Annex B H.264 and ADTS AAC that
ffprobe decodes to the clip's frames and length, and the video fragments read by ffmpeg as
ISO fragments behind an init segment; 20 s, 11 s, 3.9 s and 1 s clips.

    python3 daemon_ssf_road.py --daemon PATH

Exit 0 on success, 1 on failure.
"""

import json
import math
import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import daemonscript  # noqa: E402
import plumeclient  # noqa: E402
import plumedaemon  # noqa: E402
import ssf_fragments as ssf  # noqa: E402
from daemonscript import Failure, expect, expect_ok, tool  # noqa: E402

PATH_VIDEO = "/proc/video"
FPS = 20
WIDTH, HEIGHT = 320, 240
# The default bandwidth of 512000 bit/s: its ladder row's bit rates.
VIDEO_RATE, AUDIO_RATE = 380000, 80000
AUDIO_SAMPLE_RATE, AUDIO_CHANNELS = 44100, 2
CLIPS = [("Twenty.mkv", 20.0), ("Eleven.mkv", 11.0), ("Short.mkv", 3.9), ("One.mkv", 1.0)]
# Encoder priming and the padded last AAC frame lengthen the sound by up to two frames.
AUDIO_SLACK = 0.1
# Units of every fragment time: 100 ns.
TIMESCALE = 10000000


def make_clip(path, seconds):
    # Plain PCM sound ends with the pictures, so the file lasts exactly `seconds`; neither
    # stream can be copied, both are encoded at the default bandwidth.
    code, _, err = tool([
        "ffmpeg", "-hide_banner", "-v", "error", "-y",
        "-f", "lavfi", "-i", "testsrc2=size=%dx%d:rate=%d:duration=%g" % (WIDTH, HEIGHT, FPS,
                                                                       seconds),
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=%g" % seconds,
        "-ac", "2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
        "-g", "50", "-c:a", "pcm_s16le", str(path)])
    expect(code == 0, "ffmpeg could not make %s: %s" % (path, err.decode(errors="replace")))


def container_seconds(path):
    code, out, err = tool(["ffprobe", "-v", "error", "-print_format", "json", "-show_format",
                           str(path)])
    expect(code == 0, "ffprobe %s: %s" % (path, err.decode(errors="replace")))
    return float(json.loads(out.decode())["format"]["duration"])


def expected_manifest(total, video_private, audio_private):
    count = max(1, (total + ssf.CHUNK // 2) // ssf.CHUNK)
    chunks = [ssf.CHUNK] * (count - 1) + [total - (count - 1) * ssf.CHUNK]
    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             '<SmoothStreamingMedia MajorVersion="2" MinorVersion="1" TimeScale="10000000" '
             'Duration="%d">' % total,
             ' <StreamIndex Type="video" Name="video" QualityLevels="1" TimeScale="10000000" '
             'Chunks="%d" MaxWidth="%d" MaxHeight="%d" DisplayWidth="%d" DisplayHeight="%d" '
             'Url="QualityLevels({bitrate})/Fragments(video={start time})">'
             % (count, WIDTH, HEIGHT, WIDTH, HEIGHT),
             '  <QualityLevel Index="0" Bitrate="%d" CodecPrivateData="%s" FourCC="H264" '
             'MaxWidth="%d" MaxHeight="%d"/>' % (VIDEO_RATE, video_private, WIDTH, HEIGHT)]
    lines += ['  <c d="%d"/>' % chunk for chunk in chunks]
    lines += [' </StreamIndex>',
              ' <StreamIndex Type="audio" Name="audio" Index="0" TimeScale="10000000" '
              'QualityLevels="1" Chunks="%d" '
              'Url="QualityLevels({bitrate})/Fragments(audio={start time})">' % count,
              '  <QualityLevel Index="0" Bitrate="%d" CodecPrivateData="%s" FourCC="AACL" '
              'AudioTag="255" Channels="%d" SamplingRate="%d" BitsPerSample="16" '
              'PacketSize="4"/>' % (AUDIO_RATE, audio_private, AUDIO_CHANNELS,
                                    AUDIO_SAMPLE_RATE)]
    lines += ['  <c d="%d"/>' % chunk for chunk in chunks]
    lines += [' </StreamIndex>', '</SmoothStreamingMedia>', '']
    return "\n".join(lines), count


def count_frames(path, kind):
    code, out, err = tool(["ffprobe", "-v", "error", "-count_frames", "-select_streams", kind,
                           "-show_entries", "stream=nb_read_frames,codec_name",
                           "-print_format", "json", str(path)])
    expect(code == 0, "ffprobe %s: %s" % (path, err.decode(errors="replace")))
    streams = json.loads(out.decode()).get("streams", [])
    expect(len(streams) == 1, "ffprobe finds %r in %s" % (streams, path))
    return int(streams[0]["nb_read_frames"])


def decodes_cleanly(path):
    code, _, err = tool(["ffmpeg", "-hide_banner", "-v", "error", "-i", str(path),
                         "-f", "null", "-"])
    expect(code == 0 and not err.strip(),
           "%s does not decode cleanly: %s" % (path, err.decode(errors="replace")))


def top_boxes(data):
    """(type, start, size) of the top-level boxes of an MP4 file of any box sizes."""
    found, at = [], 0
    while at + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        expect(size >= 8 and at + size <= len(data), "box %r of %d bytes at %d" % (kind, size, at))
        found.append((kind.decode("latin-1"), at, size))
        at += size
    return found


def iso_frames(work, name, video_file, fragments):
    """Pictures ffmpeg decodes from the video fragments behind an init segment of their track.

    The init segment (ftyp and an empty moov with the fragments' track number and time scale)
    comes from ffmpeg itself, made from the same parameter sets.
    """
    made = work / (name + ".init.mp4")
    code, _, err = tool(["ffmpeg", "-hide_banner", "-v", "error", "-y", "-i", str(video_file),
                         "-map", "0:v", "-c", "copy", "-frames:v", "1", "-streamid", "0:2",
                         "-use_stream_ids_as_track_ids", "1",
                         "-video_track_timescale", str(TIMESCALE),
                         "-movflags", "empty_moov+frag_keyframe", str(made)])
    expect(code == 0, "ffmpeg could not make an init segment: %s" % err.decode(errors="replace"))
    data = made.read_bytes()
    boxes = top_boxes(data)
    expect([kind for kind, _, _ in boxes[:2]] == ["ftyp", "moov"], "init boxes %r" % boxes)
    init = data[:boxes[1][1] + boxes[1][2]]
    joined = work / (name + ".iso.mp4")
    joined.write_bytes(init + b"".join(fragments))
    decodes_cleanly(joined)
    return count_frames(joined, "v:0")


def play_clip(client, work, name, seconds, source):
    played = client.session_command(PATH_VIDEO, "play", {"path": "/Videos/" + name,
                                                         "protocol": "ssf"})
    expect_ok(played, "play %s" % name)
    url = played.get("url", "")
    expect(url.startswith("http://127.0.0.1:%d/" % client.port), "play url %r" % url)
    expect(url.endswith(".ism/Manifest"), "play url %r" % url)
    expect(float(played.get("precache", 0)) == 3.0, "precache %r" % played.get("precache"))
    expect(played.get("duration") == math.ceil(source), "play duration %r of a %g s file"
           % (played.get("duration"), source))
    expect((played.get("width"), played.get("height")) == (WIDTH, HEIGHT),
           "play size %r" % ((played.get("width"), played.get("height")),))

    status, head, body = ssf.curl(url)
    expect(status == 200, "manifest status %d" % status)
    expect(ssf.header(head, "Content-Type") == "text/xml", "manifest type %r" % head)
    expect(ssf.header(head, "Cache-Control") == "no-cache", "manifest caching %r" % head)
    text = body.decode("utf-8")
    total, streams = ssf.read_manifest(text)
    video, audio = streams["video"], streams["audio"]
    expect(video["private"].startswith(b"\0\0\0\1\x67") and b"\0\0\0\1\x68" in video["private"],
           "video CodecPrivateData %s" % video["private"].hex())
    expect(len(audio["private"]) >= 2, "audio CodecPrivateData %s" % audio["private"].hex())
    wanted, count = expected_manifest(round(source * 10000000), video["private"].hex(),
                                      audio["private"].hex())
    expect(text == wanted, "manifest of %s:\n%s\nexpected:\n%s" % (name, text, wanted))

    # HEAD tells the length of a fragment without taking it.
    first = ssf.fragment_url(url, video, 0)
    status, head, body = ssf.curl(first, head=True)
    expect(status == 200 and not body, "HEAD fragment: %d, %d bytes" % (status, len(body)))
    head_length = int(ssf.header(head, "Content-Length"))

    samples = {"video": [], "audio": []}
    bodies = []
    for number in range(count):
        for kind, track, stream in (("video", 2, video), ("audio", 1, audio)):
            status, head, body = ssf.curl(ssf.fragment_url(url, stream, number))
            expect(status == 200, "%s fragment %d: status %d" % (kind, number, status))
            expect(ssf.header(head, "Content-Type") == "video/mp4", "fragment type %r" % head)
            if kind == "video" and number == 0:
                expect(len(body) == head_length, "HEAD said %d, GET sent %d bytes"
                       % (head_length, len(body)))
            samples[kind] += ssf.parse_fragment(body, kind == "video", track, number + 1)
            if kind == "video":
                bodies.append(body)

    # What no fragment answers.
    for wrong, why in ((ssf.fragment_url(url, dict(video, bitrate=video["bitrate"] + 1), 0),
                        "another bit rate"),
                       (ssf.fragment_url(url, audio, count + 2), "a time past the end"),
                       (url[:-len("Manifest")] + "manifest", "\"/manifest\"")):
        status, _, _ = ssf.curl(wrong)
        expect(status == 412, "%s: status %d" % (why, status))

    video_file = work / (name + ".h264")
    video_file.write_bytes(ssf.annex_b(video["private"], samples["video"]))
    audio_bytes, rate = ssf.adts(audio["private"], samples["audio"])
    expect(rate == AUDIO_SAMPLE_RATE, "AudioSpecificConfig rate %d" % rate)
    audio_file = work / (name + ".aac")
    audio_file.write_bytes(audio_bytes)
    decodes_cleanly(video_file)
    decodes_cleanly(audio_file)

    frames = count_frames(video_file, "v:0")
    expect(frames == round(seconds * FPS), "%s: %d pictures, the clip has %d"
           % (name, frames, round(seconds * FPS)))
    video_seconds = sum(duration for duration, _, _ in samples["video"]) / 1e7
    expect(abs(video_seconds - seconds) < 1.0 / FPS + 1e-6,
           "%s: the video samples last %g s" % (name, video_seconds))
    iso = iso_frames(work, name, video_file, bodies)
    expect(iso == frames, "%s: ffmpeg reads %d pictures from the ISO fragments, the clip has %d"
           % (name, iso, frames))
    audio_frames = count_frames(audio_file, "a:0")
    audio_seconds = audio_frames * 1024.0 / rate
    expect(abs(audio_seconds - seconds) <= AUDIO_SLACK,
           "%s: %d AAC frames, %g s" % (name, audio_frames, audio_seconds))
    return "%s %d chunks %d pictures %.3f s audio" % (name, count, frames, audio_seconds)


def road(client, work, media):
    expect_ok(client.hello(), "hello")
    expect_ok(client.login("", ""), "login")
    said = [play_clip(client, work, name, seconds, container_seconds(media / name))
            for name, seconds in CLIPS]
    expect_ok(client.logout(), "logout")
    return "; ".join(said)


def main(argv=None):
    def prepare(root):
        (root / "work").mkdir()
        (root / "media").mkdir()
        for name, seconds in CLIPS:
            make_clip(root / "media" / name, seconds)

    def scenario(daemon, root):
        plumedaemon.share_folder(daemon.folder, "Videos", "video", root / "media")
        with daemonscript.client(daemon, timeout=240) as client:
            return road(client, root / "work", root / "media")

    return plumedaemon.run_scenario("daemon-ssf-road", __doc__, argv, "plume-ssf-", prepare,
                                    scenario, (Failure, plumeclient.PlumeError,
                                               ssf.FragmentError))


if __name__ == "__main__":
    sys.exit(main())
