#!/usr/bin/env python3
"""Smooth Streaming through a running PlumeDaemon on 127.0.0.1, against the ffmpeg tool.

    python3 bench/bench_ssf.py --daemon build-bench/PlumeDaemon \
        [--seconds 60] [--rounds 2] [--bandwidth 4096000]

Run it by hand on a Release build (not part of the test suite); it needs `ffmpeg`, `taskset`
and `dbus-send`. Everything it makes lives in a temporary folder removed at the end; it talks
only to loopback.

- A greedy client: "/proc/video" "play" with "protocol" "ssf" of a generated 1080p30 clip
  (MPEG-4 Part 2 and AC-3, so both streams are encoded), the manifest, then every fragment,
  video and audio in turn, each asked for as soon as the last one came. Interleaved with the
  `ffmpeg` tool making the same fragmented MP4 (A B A B ...): the same x264 options and
  encoder threads, the same size, rates and key frames every 8 s, AAC at the same rate, 8 s
  fragments. Wall time is the client's, from "play" to the last fragment; CPU time is the
  daemon's (from /proc) against the tool's. Targets: both <= 1.1 x the tool's.
- Peak resident memory of the daemon over the whole run (VmHWM). Target <= 150 MiB.
- The manifest of a 720p clip with the daemon pinned to 2 cores: from "play" to the whole
  manifest (which waits for the first fragment of each stream). Target <= 2 s.

Prints min/median/max per measure and the ratios.
"""

import argparse
import http.client
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree
from pathlib import Path
from urllib.parse import urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "proc"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))

import plumeclient  # noqa: E402
import plumedaemon  # noqa: E402
from auth_cycle import Failure, expect, expect_ok  # noqa: E402

PATH_VIDEO = "/proc/video"
CHUNK = 80000000
TARGET_TIME_RATIO = 1.1
TARGET_PEAK_MIB = 150
TARGET_MANIFEST_SECONDS = 2.0
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def make_clip(path, size, seconds):
    code, _, err = plumedaemon.tool([
        "ffmpeg", "-hide_banner", "-v", "error", "-y",
        "-f", "lavfi", "-i", "testsrc2=size=%s:rate=30:duration=%g" % (size, seconds),
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=%g" % seconds,
        "-c:v", "mpeg4", "-q:v", "3", "-c:a", "ac3", "-shortest", str(path)], timeout=1800)
    expect(code == 0, "ffmpeg could not make %s: %s" % (path, err.decode(errors="replace")))


def cpu_of(pid):
    """User plus system seconds of a process and all its threads."""
    fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def peak_mib(pid):
    status = Path("/proc/%d/status" % pid).read_text()
    return int(re.search(r"VmHWM:\s+(\d+)", status).group(1)) / 1024.0


def video_options(rate, fps):
    """The session's x264 option text for its bit rate and frame rate."""
    if rate >= 4000000:
        text = ["-profile", "high", "-level", "31", "-preset", "faster", "-tune", "fastdecode"]
        buffer = 14000000
    else:
        text = ["-profile", "baseline", "-level", "20", "-preset", "faster", "-tune",
                "fastdecode", "-refs", "1"]
        buffer = 2000000
    text += ["-g", str(min(250, int(9.0 * fps))), "-keyint_min", str(int(fps)),
             "-bufsize", str(buffer), "-maxrate", str(rate * 3 // 2)]
    return [word + (":v" if word.startswith("-") else "") for word in text]


def encoder_threads(rate):
    """The session's x264 thread count on this machine at its default settings."""
    count = min(4, max(1, 3 * os.cpu_count() // 4))
    if rate <= 384000:
        return 2 if count >= 3 else 1
    if rate <= 1535999 and count >= 3:
        return max(2, (3 * count + 2) // 4)
    return count


class Streamer:
    """A greedy Smooth Streaming client on one keep-alive connection."""

    def __init__(self, port):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)

    def get(self, path):
        self.connection.request("GET", path)
        response = self.connection.getresponse()
        body = response.read()
        expect(response.status == 200, "GET %s: %d" % (path, response.status))
        return body

    def close(self):
        self.connection.close()


def read_manifest(text):
    root = ElementTree.fromstring(text)
    streams = {}
    for index in root.findall("StreamIndex"):
        level = index.find("QualityLevel")
        streams[index.get("Type")] = {
            "bitrate": int(level.get("Bitrate")), "url": index.get("Url"),
            "chunks": len(index.findall("c")), "level": dict(level.attrib),
            "index": dict(index.attrib)}
    return streams


def stream_once(client, port, path, bandwidth):
    """Plays the file to its end; (wall seconds, manifest seconds, facts of the stream)."""
    began = time.monotonic()
    played = client.session_command(PATH_VIDEO, "play", {"path": path, "protocol": "ssf",
                                                         "bandwidth": bandwidth, "seek": 0})
    expect_ok(played, "play %s" % path)
    manifest_path = urlsplit(played["url"]).path
    streamer = Streamer(port)
    try:
        streams = read_manifest(streamer.get(manifest_path))
        manifest_seconds = time.monotonic() - began
        base = manifest_path[:-len("Manifest")]
        count = max(stream["chunks"] for stream in streams.values())
        total = 0
        for number in range(count):
            for kind in ("video", "audio"):
                stream = streams.get(kind)
                if not stream:
                    continue
                url = stream["url"].replace("{bitrate}", str(stream["bitrate"]))
                total += len(streamer.get(base + url.replace("{start time}",
                                                               str(number * CHUNK))))
    finally:
        streamer.close()
    wall = time.monotonic() - began
    stopped = client.session_command(PATH_VIDEO, "stop", {"path": path, "async": False})
    expect_ok(stopped, "stop")
    return wall, manifest_seconds, {"streams": streams, "bytes": total, "fragments": count,
                                    "played": played}


def tool_once(source, facts, out):
    video = facts["streams"]["video"]
    audio = facts["streams"]["audio"]
    rate = video["bitrate"]
    fps = 30.0
    arguments = ["ffmpeg", "-hide_banner", "-y", "-benchmark", "-i", str(source),
                 "-map", "0:v:0", "-map", "0:a:0", "-c:v", "libx264"]
    arguments += video_options(rate, fps)
    arguments += ["-threads:v", str(encoder_threads(rate)),
                  "-s", "%sx%s" % (video["level"]["MaxWidth"], video["level"]["MaxHeight"]),
                  "-r", "%g" % fps, "-b:v", str(rate),
                  "-force_key_frames", "expr:gte(t,n_forced*8)",
                  "-c:a", "aac", "-b:a", str(audio["bitrate"]),
                  "-ac", audio["level"]["Channels"], "-ar", audio["level"]["SamplingRate"],
                  "-f", "mp4", "-movflags", "frag_keyframe+empty_moov+default_base_moof",
                  "-frag_duration", "8000000", str(out)]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    began = time.monotonic()
    done = subprocess.run(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=3600)
    wall = time.monotonic() - began
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    expect(done.returncode == 0, "the ffmpeg tool failed: %s"
           % done.stderr.decode(errors="replace")[-2000:])
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    found = re.search(rb"maxrss=(\d+)", done.stderr)
    peak = int(found.group(1)) / 1024.0 if found else 0.0
    return wall, cpu, peak


def spread(values):
    return "min %.2f  median %.2f  max %.2f" % (min(values), statistics.median(values),
                                                max(values))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--bandwidth", type=int, default=4096000)
    args = parser.parse_args(argv)

    with tempfile.TemporaryDirectory(prefix="plume-bench-ssf-") as folder:
        root = Path(folder)
        media = root / "media"
        media.mkdir()
        print("generating %g s of 1920x1080 and 1280x720 at 30 frames/s..." % args.seconds)
        make_clip(media / "big.mkv", "1920x1080", args.seconds)
        make_clip(media / "hd.mkv", "1280x720", args.seconds)

        daemon = plumedaemon.start(args.daemon, root)
        try:
            plumedaemon.share_folder(daemon.folder, "Videos", "video", media)
            pid = daemon.process.pid
            with plumeclient.PlumeClient(daemon.port, plumeclient.load_config_key(),
                                         timeout=3600) as client:
                expect_ok(client.hello(), "hello")
                expect_ok(client.login("", ""), "login")
                ours_wall, ours_cpu, tool_wall, tool_cpu, tool_peak = [], [], [], [], []
                facts = None
                for _ in range(args.rounds):
                    cpu_before = cpu_of(pid)
                    wall, _, facts = stream_once(client, daemon.port, "/Videos/big.mkv",
                                                 args.bandwidth)
                    ours_wall.append(wall)
                    ours_cpu.append(cpu_of(pid) - cpu_before)
                    wall, cpu, peak = tool_once(media / "big.mkv", facts, root / "tool.mp4")
                    tool_wall.append(wall)
                    tool_cpu.append(cpu)
                    tool_peak.append(peak)
                peak = peak_mib(pid)

                # The manifest on 2 cores: every thread of the daemon, and those it makes later.
                subprocess.run(["taskset", "-a", "-p", "-c", "0,1", str(pid)], check=True,
                               stdout=subprocess.DEVNULL)
                manifest_times = []
                for _ in range(args.rounds):
                    _, seconds, _ = stream_once(client, daemon.port, "/Videos/hd.mkv",
                                                args.bandwidth)
                    manifest_times.append(seconds)
                expect_ok(client.logout(), "logout")
        finally:
            daemon.stop()

    video = facts["streams"]["video"]
    print("stream: %sx%s, video %d bit/s, audio %d bit/s, %d fragments per stream, %d bytes"
          % (video["level"]["MaxWidth"], video["level"]["MaxHeight"], video["bitrate"],
             facts["streams"]["audio"]["bitrate"], facts["fragments"], facts["bytes"]))
    print("x264 threads (both): %d" % encoder_threads(video["bitrate"]))
    print("daemon wall  %s s" % spread(ours_wall))
    print("tool wall    %s s" % spread(tool_wall))
    print("daemon CPU   %s s" % spread(ours_cpu))
    print("tool CPU     %s s" % spread(tool_cpu))
    wall_ratio = statistics.median(ours_wall) / statistics.median(tool_wall)
    cpu_ratio = statistics.median(ours_cpu) / statistics.median(tool_cpu)
    print("ratio wall %.2f (target <= %.1f), CPU %.2f (target <= %.1f)"
          % (wall_ratio, TARGET_TIME_RATIO, cpu_ratio, TARGET_TIME_RATIO))
    print("daemon peak memory %.1f MiB (target <= %d), tool %.1f MiB"
          % (peak, TARGET_PEAK_MIB, max(tool_peak)))
    print("720p manifest on 2 cores %s s (target <= %.1f)"
          % (spread(manifest_times), TARGET_MANIFEST_SECONDS))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (Failure, plumeclient.PlumeError, plumedaemon.DaemonError) as error:
        print("FAIL bench-ssf: %s" % error)
        sys.exit(1)
