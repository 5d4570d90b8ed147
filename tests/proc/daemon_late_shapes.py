#!/usr/bin/env python3
"""Media that passes the vetting (a new file is opened in a child, sought half way and read for
256 packets) and costs later or beside the video (late_shapes.py), played through a running
PlumeDaemon: an MPEG-TS whose program table grows to thousands of programs after its first
minute, played over HTTP Live Streaming and RTSP past that minute; an MP4 whose video edit list
holds a million entries; a Matroska file with no seek head and its chapters, tags and
attachments after the clusters, played through; subtitle sidecars at their size limits (SubRip,
SAMI, MicroDVD, RealText, ASS, a VobSub pair), burned in. Each session stays within a bound of
the daemon's resident peak (VmHWM) over its idle and of its CPU time, and a client from another
address is answered meanwhile.

    python3 daemon_late_shapes.py --daemon PATH [--by-hand] [--only TEXT]

--by-hand is the measurement against a Release build: the bounds of one session (150 MB over
the daemon's idle, 20 s of CPU, a probe within 2 s), and the figures of every shape printed:
the vetting child's time, CPU and peak, the session's time, CPU and the daemon's peak. Without
it the bounds leave room for a sanitizer build on a loaded machine (250 MB, 120 s, 20 s), and
the MicroDVD and RealText sidecars, read as SubRip and SAMI are, are left out.
--only plays only the shapes whose name starts with TEXT (or any of several, between commas):
"programs", "edit", "late", "SRT", "SMI", "SUB", "RT", "ASS", "IDX".

Exit 0 on success, 1 on failure.
"""

import re
import sys
import threading
import time
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import daemon_hostile_media as hostile  # noqa: E402
import daemonscript  # noqa: E402
import late_shapes  # noqa: E402
import plumedaemon  # noqa: E402
from daemonscript import expect, expect_ok, probe, tool  # noqa: E402

PATH_INFO = "/proc/info"
PATH_VIDEO = "/proc/video"
# Where the transport stream's plays start: its tables grow at one minute.
LATE_SEEK = 57.0
# What one session may grow the daemon's peak by, and take of its CPU. A shape left unbounded
# took hundreds of megabytes, gigabytes or minutes of CPU (an MP4 of a million edits 306 MB, a
# SubRip sidecar at its limits 1.8 GB and ten minutes without a segment, the transport stream
# 160 s); an ordinary session of these clips some tens of megabytes and a few seconds. A
# sanitizer build beside the whole suite needs room; the run by hand holds the real bounds.
MEMORY_BOUND_MB = 250
CPU_BOUND_S = 120.0
PROBE_BOUND_S = 20.0
BY_HAND_MEMORY_MB = 150
BY_HAND_CPU_S = 20.0
BY_HAND_PROBE_S = 2.0
# How long ffmpeg waits for a datagram of the RTSP stream, in microseconds.
FFMPEG_UDP_WAIT = "60000000"


def fetch_segments(url, count=None):
    """Reads the master playlist, its first variant and its segments (the first `count`, or
    all); their bytes."""
    status, master = hostile.fetch(url)
    expect(status == 200, "master playlist of %s: %d" % (url, status))
    variant = hostile.first_uri(master, url)
    expect(variant, "no variant in %r" % master[:200])
    status, playlist = hostile.fetch(variant)
    expect(status == 200, "variant playlist: %d" % status)
    segments = []
    for line in playlist.decode(errors="replace").splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            segments.append(urllib.parse.urljoin(variant, line))
    expect(segments, "no segment in %r" % playlist[:300])
    data = b""
    for segment in segments[:count]:
        status, body = hostile.fetch(segment, 64 * 1024 * 1024)
        expect(status == 200 and body[:1] == b"\x47", "segment %s: %d" % (segment, status))
        data += body
    return data


def decoded_seconds(data, work, name):
    """The seconds of pictures in MPEG-TS bytes, as the ffmpeg tool decodes them."""
    copy = work / (name + ".ts")
    copy.write_bytes(data)
    probed = probe(copy)
    copy.unlink()
    return float(probed["format"].get("duration", 0))


def play_hls(client, path, work, seek=None, count=None):
    arguments = {"path": path, "protocol": "httplive"}
    if seek is not None:
        arguments["seek"] = seek
    played = client.session_command(PATH_VIDEO, "play", arguments)
    expect_ok(played, "play %s" % path)
    try:
        data = fetch_segments(played["url"], count)
    finally:
        client.session_command(PATH_VIDEO, "close", {"path": path, "async": False})
    return "%.1f s over HLS" % decoded_seconds(data, work, "hls")


def play_rtsp(client, path, work, seek):
    played = client.session_command(PATH_VIDEO, "play", {"path": path, "protocol": "rtsp"})
    expect_ok(played, "play %s over rtsp" % path)
    copy = work / "rtsp.mkv"
    try:
        code, _, err = tool(["ffmpeg", "-hide_banner", "-v", "error", "-y", "-rtsp_transport",
                             "udp", "-timeout", FFMPEG_UDP_WAIT, "-i",
                             played["url"] + "?seek=%g" % seek, "-c", "copy", str(copy)],
                            timeout=600)
        expect(code == 0, "ffmpeg reading %s over rtsp: %s" % (path, err.decode(
            errors="replace")[-600:]))
        seconds = float(probe(copy)["format"]["duration"])
    finally:
        client.session_command(PATH_VIDEO, "close", {"path": path, "async": False})
        copy.unlink(missing_ok=True)
    return "%.1f s over RTSP" % seconds


# (name, file, how it is played, the least seconds played)
PLAYS = [
    ("programs over HLS", "late-programs.ts",
     lambda client, path, work: play_hls(client, path, work, LATE_SEEK), 12.0),
    ("programs over RTSP", "late-programs.ts",
     lambda client, path, work: play_rtsp(client, path, work, LATE_SEEK), 12.0),
    ("edit list", "edit-list.mp4",
     lambda client, path, work: play_hls(client, path, work, count=1), 6.0),
    ("late elements", "late-elements.mkv",
     lambda client, path, work: play_hls(client, path, work), 18.0),
] + [("%s sidecar" % kind.upper(), "sidecar-%s.mp4" % kind,
      lambda client, path, work: play_hls(client, path, work, count=1), 6.0)
     for kind, _, _ in late_shapes.SIDECARS]
# Sidecar kinds read as another one is (MicroDVD lines as SubRip's, RealText markup as SAMI's):
# played by hand only, so that the suite's run stays short.
BY_HAND_ONLY = {"SUB sidecar", "RT sidecar"}


class ChildWatch(threading.Thread):
    """Watches the daemon's vetting children while a request runs: their peak resident size
    (VmHWM, which counts from the child's own program on) and its wall time."""

    def __init__(self, daemon):
        super().__init__(daemon=True)
        self.pid = daemon.process.pid
        self.halt = threading.Event()
        self.peak_mb = 0.0
        self.seen = set()

    def run(self):
        while not self.halt.is_set():
            for child in hostile.vetting_children(self.pid):
                self.seen.add(child)
                try:
                    with open("/proc/%d/status" % child) as status:
                        for line in status:
                            if line.startswith("VmHWM:"):
                                self.peak_mb = max(self.peak_mb, int(line.split()[1]) / 1024.0)
                except OSError:
                    pass
            self.halt.wait(0.005)

    def stop(self):
        self.halt.set()
        self.join(30)


def vet(client, daemon, process, file_name):
    """Asks for a file's information, which vets it in a child: the child's peak and CPU time,
    and the request's time."""
    watch = ChildWatch(daemon)
    watch.start()
    cpu = process.children_cpu()
    started = time.monotonic()
    try:
        expect_ok(client.session_command(PATH_INFO, "info", {"path": "/Videos/" + file_name}),
                  "info %s" % file_name)
    finally:
        watch.stop()
    return "%s vetted in %.2f s by %d child, %.2f s of CPU, peak %.0f MB" % (
        file_name, time.monotonic() - started, len(watch.seen), process.children_cpu() - cpu,
        watch.peak_mb)


def settled_resident(process, seconds=15.0):
    """The daemon's resident size once it stopped falling: it hands its free heap back a short
    while after the last request ended."""
    deadline = time.monotonic() + seconds
    last = process.resident()
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = process.resident()
        if abs(now - last) < 1.0:
            return now
        last = now
    return last


def played_seconds(said):
    return float(re.match(r"([\d.]+) s", said).group(1))


def scenario(daemon, root, hand, only):
    plumedaemon.share_folder(daemon.folder, "Videos", "video", root / "videos")
    process = daemonscript.DaemonProcess(daemon.process.pid)
    work = root / "work"
    probe_bound = BY_HAND_PROBE_S if hand else PROBE_BOUND_S
    cpu_bound = BY_HAND_CPU_S if hand else CPU_BOUND_S
    memory_bound = BY_HAND_MEMORY_MB if hand else MEMORY_BOUND_MB
    report = []
    failures = []
    if only:
        plays = [play for play in PLAYS
                 if any(play[0].startswith(start) for start in only.split(","))]
    else:
        plays = [play for play in PLAYS if hand or play[0] not in BY_HAND_ONLY]
    client = hostile.logged_in(daemon)
    try:
        # Every file vetted first, on its own: what is measured then is the session.
        for file_name in sorted({play[1] for play in plays}):
            report.append(vet(client, daemon, process, file_name))
        for name, file_name, play, least in plays:
            path = "/Videos/" + file_name
            idle = settled_resident(process, 15.0 if hand else 5.0)
            prober = hostile.Prober(daemon)
            prober.start()
            process.reset_peak()
            cpu = process.cpu()
            started = time.monotonic()
            try:
                played = play(client, path, work)
            finally:
                prober.stop()
            took = time.monotonic() - started
            used = process.cpu() - cpu
            grew = process.peak() - idle
            report.append("%s: %s in %.1f s, %.1f s of CPU, peak +%.0f MB over %.0f MB idle, "
                          "%d probes, slowest %.2f s" % (
                              name, played, took, used, grew, idle, prober.count,
                              prober.slowest))
            if grew > memory_bound:
                failures.append("%s grew the daemon by %.0f MB" % (name, grew))
            if used > cpu_bound:
                failures.append("%s took %.1f s of the daemon's CPU" % (name, used))
            if played_seconds(played) < least:
                failures.append("%s: %s, not %g s" % (name, played, least))
            if prober.failure is not None or prober.slowest > probe_bound:
                failures.append("%s: a probe failed (%s) or took %.2f s" % (
                    name, prober.failure, prober.slowest))
            expect(daemon.process.poll() is None, "the daemon ended on %s" % name)
    finally:
        client.close()
    summary = "; ".join(report)
    expect(not failures, "%s (%s)" % ("; ".join(failures), summary))
    return summary


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    hand = daemonscript.take_flag(argv, "--by-hand")
    only = None
    if "--only" in argv:
        at = argv.index("--only")
        only = argv[at + 1]
        del argv[at:at + 2]
    daemonscript.small_asan_quarantine()

    def prepare(root):
        (root / "work").mkdir()
        late_shapes.main([str(root / "videos")])

    return daemonscript.main("daemon-late-shapes", __doc__, argv, "plume-late-shapes-", prepare,
                             lambda daemon, root: scenario(daemon, root, hand, only))


if __name__ == "__main__":
    sys.exit(main())
