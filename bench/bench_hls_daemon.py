#!/usr/bin/env python3
"""HTTP Live Streaming start-up through a running PlumeDaemon on 127.0.0.1, against the ffmpeg tool.

    python3 bench/bench_hls_daemon.py --daemon build-rel/PlumeDaemon \
        [--seconds 60] [--rounds 3] [--bandwidth 512000]

Run it by hand on a Release build (not part of the test suite); it needs `ffmpeg` and
`ffprobe`. Everything it makes lives in a temporary folder removed at the end; it talks only
to loopback.

A client with a 1280x720 screen plays a generated 1080p30 clip ("/proc/video" "play" with
"protocol" "httplive"; at 512000 bit/s the daemon makes its ladder of variants), asks for the
master playlist, the first variant's playlist and its first segment. Measured: from the master
playlist request to the first segment fully received. Target <= 1.0 s.

For reference, the ffmpeg tool doing the same work as the daemon's variants (one decode, one
bilinear scale per size, the variants' x264 options, rates and threads as their first segments
carry them, AAC, 8 s HLS segments), timed from its start until its first variant's first
segment is complete. Rounds are interleaved (A B A B ...).

Then what the daemon gives back: --paused N clients (default 8) each play the clip, fetch its
first segment and stop fetching, so every session's stream fills its queues and waits; then
each session is stopped. Printed: the daemon's resident memory before, with the paused
sessions, idle again after they were stopped and after their clients logged out (each a few
seconds later, when the heap's free pages went back), and its peak.

Then what a stream gives back at its end (--ended N, default 8; --ended-rounds R, default 5):
a fresh daemon per round, N clients at once each play the clip to its end as a player does (the
master playlist, the lowest variant's playlist, every segment of it in order) and then stop
fetching, without "stop" or logout. --settle seconds later (default 10) the daemon's resident
memory is read, against its resident memory at its start plus the bytes of the segments it
still holds (every listed segment of every variant that a HEAD request still finds). Target:
within 50 MiB. --ended-only runs this case alone.

--first-only measures the first segment alone (the rounds against the tool, no paused or ended
sessions).

--many N runs only this case: N players at once (default clip: --many-size 1280x720, H.264 and
AAC, --seconds long) against a fresh daemon, each logged in with a --many-screen screen
(default 1920x1080) and playing at --many-bandwidth (default 10240000, the top of the ladder,
so a 720p clip is streamed at its own size): the master playlist, the last variant's playlist,
then every segment in order as soon as it is made. --busy K runs K busy loops beside them, so
the encoders fall behind; --cpus LIST holds the daemon to those processors (taskset). Every
player's stream must hold every picture of the source (ffprobe). Printed per round: the
daemon's resident size at the start, its peak (VmHWM) and the peak less the start per session.
Target: the peak of ten 720p sessions under 1 GiB. --many-rounds R (default 3).

Prints min/median/max per measure, and the load average with each round.
"""

import argparse
import http.client
import json
import os
import threading
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from urllib.parse import urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parent))

import bench_ssf  # noqa: E402
from bench_ssf import Failure, expect, expect_ok, plumeclient, plumedaemon  # noqa: E402

PATH_VIDEO = "/proc/video"
SCREEN_WIDTH = 1280
SCREEN_HEIGHT = 720
TARGET_FIRST_SECONDS = 1.0
# How often the tool's playlist is looked at.
POLL_SECONDS = 0.01
# The tool is stopped once it made its first segment; far more than that means it is stuck.
TOOL_LIMIT_SECONDS = 600


def playlist_uris(text):
    return [line.strip() for line in text.decode().splitlines()
            if line.strip() and not line.startswith("#")]


def stream_once(client, port, path, bandwidth, folder):
    """(master to first segment, play to first segment, first segments of every variant)."""
    play_began = time.monotonic()
    played = client.session_command(PATH_VIDEO, "play", {"path": path, "protocol": "httplive",
                                                         "bandwidth": bandwidth, "seek": 0})
    expect_ok(played, "play %s" % path)
    fetcher = bench_ssf.Streamer(port)
    try:
        began = time.monotonic()
        variants = playlist_uris(fetcher.get(urlsplit(played["url"]).path))
        expect(variants, "the master playlist lists no variant")
        segments = playlist_uris(fetcher.get(urlsplit(variants[0]).path))
        expect(segments, "the first variant lists no segment")
        first = fetcher.get(urlsplit(segments[0]).path)
        done = time.monotonic()
        files = [folder / "variant0.ts"]
        files[0].write_bytes(first)
        for number, variant in enumerate(variants[1:], 1):
            listed = playlist_uris(fetcher.get(urlsplit(variant).path))
            files.append(folder / ("variant%d.ts" % number))
            files[-1].write_bytes(fetcher.get(urlsplit(listed[0]).path))
    finally:
        fetcher.close()
    stopped = client.session_command(PATH_VIDEO, "stop", {"path": path, "async": False})
    expect_ok(stopped, "stop")
    return done - began, done - play_began, files, len(first)


def x264_settings(segment):
    """The encoder's own option text in the segment's first picture, as a dict."""
    code, out, err = plumedaemon.tool(["ffmpeg", "-hide_banner", "-v", "error", "-i",
                                       str(segment), "-map", "0:v:0", "-c", "copy",
                                       "-frames:v", "1", "-f", "h264", "-"])
    expect(code == 0, "ffmpeg reading %s: %s" % (segment, err.decode(errors="replace")))
    found = re.search(rb"options: ([ -~]+)", out)
    expect(found is not None, "%s carries no x264 options" % segment)
    return dict(word.split("=", 1) for word in found.group(1).decode().split()
                if "=" in word)


def describe(segment):
    code, out, err = plumedaemon.tool(["ffprobe", "-v", "error", "-print_format", "json",
                                       "-show_streams", str(segment)])
    expect(code == 0, "ffprobe %s: %s" % (segment, err.decode(errors="replace")))
    streams = json.loads(out.decode())["streams"]
    video = next(stream for stream in streams if stream["codec_type"] == "video")
    audio = next((stream for stream in streams if stream["codec_type"] == "audio"), None)
    return video, audio, x264_settings(segment)


def tool_command(source, segments, folder):
    """The daemon's variants as one ffmpeg tool run writing 8 s HLS segments."""
    variants = [describe(segment) for segment in segments]
    sizes = []
    for video, _, _ in variants:
        size = "%d:%d" % (video["width"], video["height"])
        if size not in sizes:
            sizes.append(size)
    if len(sizes) == 1:
        graph = "[0:v]null[in0]"
    else:
        graph = "[0:v]split=%d%s" % (len(sizes), "".join("[in%d]" % s for s in range(len(sizes))))
    for s, size in enumerate(sizes):
        labels = ["[v%d]" % i for i, (video, _, _) in enumerate(variants)
                  if "%d:%d" % (video["width"], video["height"]) == size]
        graph += ";[in%d]scale=%s:flags=bilinear,split=%d%s" % (s, size, len(labels),
                                                                  "".join(labels))
    arguments = ["ffmpeg", "-y", "-hide_banner", "-nostats", "-loglevel", "error",
                 "-i", str(source), "-filter_complex", graph]
    for i, (video, audio, x264) in enumerate(variants):
        high = video.get("profile", "").lower() == "high"
        options = ["-profile", "high" if high else "baseline", "-level", str(video["level"]),
                   "-preset", "faster", "-tune", "fastdecode"]
        if not high:
            options += ["-refs", "1"]
        if x264.get("rc") == "crf":
            crf = int(float(x264["crf"]))
            options += ["-crf", str(crf), "-crf_max", str(crf + 7)]
        maxrate = int(x264["vbv_maxrate"]) * 1000
        options += ["-g", x264["keyint"], "-keyint_min", x264["keyint_min"],
                    "-bufsize", str(int(x264["vbv_bufsize"]) * 1000), "-maxrate", str(maxrate)]
        arguments += ["-map", "[v%d]" % i, "-map", "0:a:0", "-c:v", "libx264"]
        arguments += [word + (":v" if word.startswith("-") else "") for word in options]
        arguments += ["-threads:v", x264.get("threads", "1"), "-r", video["r_frame_rate"],
                      "-b:v", str(int(x264.get("bitrate", maxrate // 1500)) * 1000),
                      "-force_key_frames",
                      "expr:gte(t,n_forced*8)", "-c:a", "aac",
                      "-b:a", str((audio or {}).get("bit_rate", 128000)),
                      "-ac", str((audio or {}).get("channels", 2)),
                      "-ar", str((audio or {}).get("sample_rate", 48000)),
                      "-f", "hls", "-hls_time", "8", "-hls_list_size", "0",
                      str(folder / ("tool%d.m3u8" % i))]
    return arguments, variants


def tool_once(arguments, folder):
    """Seconds from the tool's start to its first variant's first complete segment."""
    for old in folder.glob("tool*"):
        old.unlink()
    playlist = folder / "tool0.m3u8"
    began = time.monotonic()
    process = subprocess.Popen(arguments, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        while True:
            # The muxer lists a segment once its file is closed.
            if playlist.exists() and b"#EXTINF" in playlist.read_bytes():
                return time.monotonic() - began
            if process.poll() is not None:
                raise Failure("the ffmpeg tool ended without a segment: %s"
                              % process.stderr.read().decode(errors="replace")[-2000:])
            expect(time.monotonic() - began < TOOL_LIMIT_SECONDS, "the ffmpeg tool is stuck")
            time.sleep(POLL_SECONDS)
    finally:
        if process.poll() is None:
            process.kill()
        process.communicate()


def resident_mib(pid):
    status = Path("/proc/%d/status" % pid).read_text()
    return int(re.search(r"VmRSS:\s+(\d+)", status).group(1)) / 1024.0


def idle_after_paused(daemon, path, bandwidth, count, settle):
    """Resident MiB before, with `count` paused sessions, idle after they were stopped, and
    after their clients logged out."""
    pid = daemon.process.pid
    before = resident_mib(pid)
    clients = []
    try:
        for _ in range(count):
            client = plumeclient.PlumeClient(daemon.port, plumeclient.load_config_key(),
                                             timeout=600)
            clients.append(client)
            expect_ok(client.hello(), "hello")
            expect_ok(client.login("", "", {"screen-width": SCREEN_WIDTH,
                                            "screen-height": SCREEN_HEIGHT}), "login")
            played = client.session_command(PATH_VIDEO, "play", {
                "path": path, "protocol": "httplive", "bandwidth": bandwidth, "seek": 0})
            expect_ok(played, "play %s" % path)
            fetcher = bench_ssf.Streamer(daemon.port)
            try:
                variants = playlist_uris(fetcher.get(urlsplit(played["url"]).path))
                segments = playlist_uris(fetcher.get(urlsplit(variants[0]).path))
                fetcher.get(urlsplit(segments[0]).path)
            finally:
                fetcher.close()
        # Every stream runs until its queues are full, then waits for a player that is gone.
        time.sleep(settle)
        paused = resident_mib(pid)
        for client in clients:
            expect_ok(client.session_command(PATH_VIDEO, "stop", {"path": path,
                                                                  "async": False}), "stop")
        time.sleep(settle)
        idle = resident_mib(pid)
        for client in clients:
            expect_ok(client.logout(), "logout")
        time.sleep(settle)
        gone = resident_mib(pid)
    finally:
        for client in clients:
            client.close()
    return before, paused, idle, gone


TARGET_ENDED_MIB = 50.0
# A stream ended by itself gives its heap back a short while after its last thread ended.
ENDED_LIMIT_SECONDS = 1800


def load_average():
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def play_to_the_end(port, path, bandwidth, session_key, results, index):
    """One client: login, play, master, the lowest variant's playlist, all its segments."""
    try:
        client = plumeclient.PlumeClient(port, session_key, timeout=ENDED_LIMIT_SECONDS)
        results[index] = {"client": client}
        expect_ok(client.hello(), "hello")
        expect_ok(client.login("", "", {"screen-width": SCREEN_WIDTH,
                                        "screen-height": SCREEN_HEIGHT}), "login")
        played = client.session_command(PATH_VIDEO, "play", {
            "path": path, "protocol": "httplive", "bandwidth": bandwidth, "seek": 0})
        expect_ok(played, "play %s" % path)
        fetcher = bench_ssf.Streamer(port)
        try:
            variants = playlist_uris(fetcher.get(urlsplit(played["url"]).path))
            segments = playlist_uris(fetcher.get(urlsplit(variants[-1]).path))
            fetched = 0
            for segment in segments:
                fetched += len(fetcher.get(urlsplit(segment).path))
            results[index].update({"variants": variants, "bytes": fetched})
        finally:
            fetcher.close()
    except Exception as error:  # noqa: BLE001 - reported by the caller
        results[index] = dict(results[index] or {}, error=error)


def held_bytes(port, variants):
    """The bytes of the segments a session still holds: every listed one a HEAD finds."""
    total = 0
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        for variant in variants:
            connection.request("GET", urlsplit(variant).path)
            response = connection.getresponse()
            listed = playlist_uris(response.read())
            for segment in listed:
                connection.request("HEAD", urlsplit(segment).path)
                response = connection.getresponse()
                response.read()
                if response.status == 200:
                    total += int(response.getheader("Content-Length", "0"))
    finally:
        connection.close()
    return total


def ended_once(program, root, clip, count, bandwidth, settle):
    """(resident MiB at the start, 10 s after the end, MiB of segments held, peak MiB)."""
    daemon = plumedaemon.start(program, root)
    clients = []
    try:
        plumedaemon.share_folder(daemon.folder, "Videos", "video", clip.parent)
        # The daemon's own start-up settles before its start is read.
        time.sleep(2)
        start = resident_mib(daemon.process.pid)
        key = plumeclient.load_config_key()
        results = [None] * count
        threads = [threading.Thread(target=play_to_the_end,
                                    args=(daemon.port, "/Videos/" + clip.name, bandwidth, key,
                                          results, i))
                   for i in range(count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(ENDED_LIMIT_SECONDS)
        clients = [result["client"] for result in results if result and "client" in result]
        for result in results:
            expect(result is not None and "error" not in result,
                   "a player failed: %s" % (result or {}).get("error", "no result"))
        time.sleep(settle)
        after = resident_mib(daemon.process.pid)
        peak = bench_ssf.peak_mib(daemon.process.pid)
        held = sum(held_bytes(daemon.port, result["variants"]) for result in results)
    finally:
        for client in clients:
            client.close()
        daemon.stop()
    return start, after, held / 1048576.0, peak


def ended_rounds(program, clip, count, bandwidth, settle, rounds):
    over = []
    afters = []
    for round_number in range(rounds):
        with tempfile.TemporaryDirectory(prefix="plume-bench-ended-") as folder:
            start, after, held, peak = ended_once(program, Path(folder), clip, count, bandwidth,
                                                  settle)
        over.append(after - start - held)
        afters.append(after)
        print("ended round %d: %d sessions played to the end; resident %.0f MiB at the start, "
              "%.0f MiB %gs after the end, segments held %.1f MiB, over start plus segments "
              "%.1f MiB (target <= %.0f); peak %.0f MiB; load %s"
              % (round_number + 1, count, start, after, settle, held, over[-1],
                 TARGET_ENDED_MIB, peak, load_average()), flush=True)
    print("memory after the end of %d sessions, over start plus held segments: %s MiB "
          "(target <= %.0f)" % (count, bench_ssf.spread(over), TARGET_ENDED_MIB))
    print("resident memory %gs after the end: %s MiB" % (settle, bench_ssf.spread(afters)))


TARGET_MANY_MIB = 1024.0
# How often the daemon's resident size is looked at while the players play.
SAMPLE_SECONDS = 0.2


def make_h264_clip(path, size, seconds):
    """A clip as players bring them: H.264 with a key frame every 2 s, and AAC."""
    code, _, err = plumedaemon.tool([
        "ffmpeg", "-hide_banner", "-v", "error", "-y",
        "-f", "lavfi", "-i", "testsrc2=size=%s:rate=30:duration=%g" % (size, seconds),
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=%g" % seconds,
        "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-g", "60",
        "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-shortest", str(path)],
        timeout=1800)
    expect(code == 0, "ffmpeg could not make %s: %s" % (path, err.decode(errors="replace")))


def video_packets(path):
    """Pictures in a file's first video stream, as ffprobe counts its packets."""
    code, out, err = plumedaemon.tool(["ffprobe", "-v", "error", "-select_streams", "v:0",
                                       "-count_packets", "-show_entries",
                                       "stream=nb_read_packets", "-of", "csv=p=0", str(path)],
                                      timeout=600)
    expect(code == 0, "ffprobe %s: %s" % (path, err.decode(errors="replace")))
    # MPEG-TS lists the stream again under its program.
    return int(out.decode().split()[0].split(",")[0])


def play_like_a_player(port, path, bandwidth, screen, session_key, out, results, index):
    """One player: login, play, the master and last variant's playlists, every segment."""
    try:
        client = plumeclient.PlumeClient(port, session_key, timeout=ENDED_LIMIT_SECONDS)
        results[index] = {"client": client}
        expect_ok(client.hello(), "hello")
        expect_ok(client.login("", "", {"screen-width": screen[0],
                                        "screen-height": screen[1]}), "login")
        played = client.session_command(PATH_VIDEO, "play", {
            "path": path, "protocol": "httplive", "bandwidth": bandwidth, "seek": 0})
        expect_ok(played, "play %s" % path)
        began = time.monotonic()
        fetcher = bench_ssf.Streamer(port)
        try:
            variants = playlist_uris(fetcher.get(urlsplit(played["url"]).path))
            segments = playlist_uris(fetcher.get(urlsplit(variants[-1]).path))
            with open(out, "wb") as stream:
                for segment in segments:
                    stream.write(fetcher.get(urlsplit(segment).path))
        finally:
            fetcher.close()
        results[index].update({"seconds": time.monotonic() - began,
                               "segments": len(segments)})
    except Exception as error:  # noqa: BLE001 - reported by the caller
        results[index] = dict(results[index] or {}, error=error)


def busy_loops(count):
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"])
            for _ in range(count)]


def many_once(program, root, clip, count, bandwidth, screen, pictures, cpus):
    """(resident MiB at the start, peak MiB, peak sampled MiB, longest play in seconds, the
    daemon's CPU seconds over the plays)."""
    everywhere = os.sched_getaffinity(0)
    # The daemon inherits the mask it starts with; the players and probes keep every CPU.
    if cpus:
        os.sched_setaffinity(0, cpus)
    try:
        daemon = plumedaemon.start(program, root)
    finally:
        os.sched_setaffinity(0, everywhere)
    clients = []
    try:
        plumedaemon.share_folder(daemon.folder, "Videos", "video", clip.parent)
        # The daemon's own start-up settles before its start is read.
        time.sleep(2)
        pid = daemon.process.pid
        start = resident_mib(pid)
        cpu_before = bench_ssf.cpu_of(pid)
        key = plumeclient.load_config_key()
        results = [None] * count
        outs = [root / ("played%d.ts" % i) for i in range(count)]
        threads = [threading.Thread(target=play_like_a_player,
                                    args=(daemon.port, "/Videos/" + clip.name, bandwidth,
                                          screen, key, outs[i], results, i))
                   for i in range(count)]
        for thread in threads:
            thread.start()
        sampled = start
        while any(thread.is_alive() for thread in threads):
            sampled = max(sampled, resident_mib(pid))
            time.sleep(SAMPLE_SECONDS)
        for thread in threads:
            thread.join()
        peak = bench_ssf.peak_mib(pid)
        cpu = bench_ssf.cpu_of(pid) - cpu_before
        clients = [result["client"] for result in results if result and "client" in result]
        for result in results:
            expect(result is not None and "error" not in result,
                   "a player failed: %s" % (result or {}).get("error", "no result"))
        # A bound that made the decoder drop pictures would show here.
        for out in outs:
            got = video_packets(out)
            expect(got >= pictures, "%s holds %d pictures of the source's %d"
                   % (out.name, got, pictures))
        longest = max(result["seconds"] for result in results)
    finally:
        for client in clients:
            client.close()
        daemon.stop()
    return start, peak, sampled, longest, cpu


def many_rounds(args):
    cpus = {int(cpu) for cpu in args.cpus.split(",")} if args.cpus else None
    screen = tuple(int(value) for value in args.many_screen.split("x"))
    with tempfile.TemporaryDirectory(prefix="plume-bench-many-") as folder:
        root = Path(folder)
        clip = root / "media" / "clip.mp4"
        clip.parent.mkdir()
        print("generating %g s of %s H.264 at 30 frames/s..." % (args.seconds, args.many_size),
              flush=True)
        make_h264_clip(clip, args.many_size, args.seconds)
        pictures = video_packets(clip)
        print("%d players at once at %d bit/s with a %dx%d screen, %d busy loops, CPUs %s; "
              "the clip holds %d pictures" % (args.many, args.many_bandwidth, screen[0],
                                               screen[1], args.busy, args.cpus or "all",
                                               pictures), flush=True)
        peaks, per_session, cpus_used = [], [], []
        busy = busy_loops(args.busy)
        try:
            for round_number in range(args.many_rounds):
                work = root / ("round%d" % round_number)
                work.mkdir()
                start, peak, sampled, longest, cpu = many_once(
                    args.daemon, work, clip, args.many, args.many_bandwidth, screen, pictures,
                    cpus)
                peaks.append(peak)
                per_session.append((peak - start) / args.many)
                cpus_used.append(cpu)
                print("many round %d: resident %.0f MiB at the start, peak (VmHWM) %.0f MiB, "
                      "sampled %.0f MiB, %.1f MiB a session over the start; daemon CPU %.0f s; "
                      "longest play %.0f s; load %s"
                      % (round_number + 1, start, peak, sampled, per_session[-1], cpu, longest,
                         load_average()), flush=True)
        finally:
            for process in busy:
                process.kill()
                process.wait()
    print("peak of %d sessions at once: %s MiB (target < %.0f)"
          % (args.many, bench_ssf.spread(peaks), TARGET_MANY_MIB))
    print("peak a session over the start: %s MiB" % bench_ssf.spread(per_session))
    print("daemon CPU over the plays: %s s" % bench_ssf.spread(cpus_used))
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--bandwidth", type=int, default=512000)
    parser.add_argument("--paused", type=int, default=8)
    parser.add_argument("--settle", type=float, default=10.0,
                        help="seconds for the paused streams to fill up, and to give back")
    parser.add_argument("--ended", type=int, default=8)
    parser.add_argument("--ended-rounds", type=int, default=5)
    parser.add_argument("--ended-only", action="store_true")
    parser.add_argument("--first-only", action="store_true",
                        help="only the master playlist to first segment rounds")
    parser.add_argument("--many", type=int, default=0,
                        help="only this many players at once, for the daemon's peak memory")
    parser.add_argument("--many-size", default="1280x720")
    parser.add_argument("--many-screen", default="1920x1080")
    parser.add_argument("--many-bandwidth", type=int, default=10240000)
    parser.add_argument("--many-rounds", type=int, default=3)
    parser.add_argument("--busy", type=int, default=0,
                        help="busy loops beside the players")
    parser.add_argument("--cpus", default="",
                        help="processors the daemon is held to, as 0,1")
    args = parser.parse_args(argv)

    if args.many:
        return many_rounds(args)

    if args.ended_only:
        with tempfile.TemporaryDirectory(prefix="plume-bench-hls-") as folder:
            clip = Path(folder) / "media" / "big.mkv"
            clip.parent.mkdir()
            print("generating %g s of 1920x1080 at 30 frames/s..." % args.seconds)
            bench_ssf.make_clip(clip, "1920x1080", args.seconds)
            ended_rounds(args.daemon, clip, args.ended, args.bandwidth, args.settle,
                         args.ended_rounds)
        return 0

    with tempfile.TemporaryDirectory(prefix="plume-bench-hls-") as folder:
        root = Path(folder)
        media = root / "media"
        media.mkdir()
        work = root / "work"
        work.mkdir()
        print("generating %g s of 1920x1080 at 30 frames/s..." % args.seconds)
        bench_ssf.make_clip(media / "big.mkv", "1920x1080", args.seconds)

        daemon = plumedaemon.start(args.daemon, root)
        try:
            plumedaemon.share_folder(daemon.folder, "Videos", "video", media)
            with plumeclient.PlumeClient(daemon.port, plumeclient.load_config_key(),
                                         timeout=600) as client:
                expect_ok(client.hello(), "hello")
                expect_ok(client.login("", "", {"screen-width": SCREEN_WIDTH,
                                                "screen-height": SCREEN_HEIGHT}), "login")
                firsts, from_play, tool_firsts = [], [], []
                command = variants = None
                size = 0
                for _ in range(args.rounds):
                    first, played, segments, size = stream_once(
                        client, daemon.port, "/Videos/big.mkv", args.bandwidth, work)
                    firsts.append(first)
                    from_play.append(played)
                    if command is None:
                        command, variants = tool_command(media / "big.mkv", segments, work)
                    tool_firsts.append(tool_once(command, work))
                    print("round %d: daemon master to first segment %.3f s, tool %.3f s; load %s"
                          % (len(firsts), first, tool_firsts[-1], load_average()), flush=True)
                expect_ok(client.logout(), "logout")
            if args.first_only:
                memory = None
            else:
                memory = idle_after_paused(daemon, "/Videos/big.mkv", args.bandwidth,
                                           args.paused, args.settle)
            peak = bench_ssf.peak_mib(daemon.process.pid)
        finally:
            daemon.stop()

    for i, (video, _, x264) in enumerate(variants):
        print("variant %d: %dx%d %s, %s level %s, maxrate %s kbit/s, x264 threads %s"
              % (i, video["width"], video["height"], video["r_frame_rate"],
                 video.get("profile"), video.get("level"), x264.get("vbv_maxrate"),
                 x264.get("threads")))
    print("first segment of variant 0: %d bytes" % size)
    print("daemon master to first segment %s s (target <= %.1f)"
          % (bench_ssf.spread(firsts), TARGET_FIRST_SECONDS))
    print("daemon play to first segment   %s s" % bench_ssf.spread(from_play))
    print("tool start to first segment    %s s" % bench_ssf.spread(tool_firsts))
    print("ratio (medians, daemon / tool) %.2f"
          % (statistics.median(firsts) / statistics.median(tool_firsts)))
    if args.first_only:
        return 0
    with tempfile.TemporaryDirectory(prefix="plume-bench-hls-") as folder:
        clip = Path(folder) / "media" / "big.mkv"
        clip.parent.mkdir()
        bench_ssf.make_clip(clip, "1920x1080", args.seconds)
        ended_rounds(args.daemon, clip, args.ended, args.bandwidth, args.settle,
                     args.ended_rounds)
    print("daemon resident memory: %.0f MiB before, %.0f MiB with %d paused sessions, "
          "%.0f MiB idle again after they were stopped, %.0f MiB after their clients logged "
          "out; peak %.0f MiB" % (memory[0], memory[1], args.paused, memory[2], memory[3], peak))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (Failure, plumeclient.PlumeError, plumedaemon.DaemonError) as error:
        print("FAIL bench-hls-daemon: %s" % error)
        sys.exit(1)
