#!/usr/bin/env python3
"""Time of a new library's first "info" requests, one after the other, through a running
PlumeDaemon on 127.0.0.1: every file new to the daemon, so each is vetted by a child process
before the daemon opens it.

    python3 bench/bench_first_info.py --daemon build-release/PlumeDaemon \
        [--compare OTHER/PlumeDaemon ...] [--count 50] [--rounds 3] [--small]

Run it by hand on a Release build, in a private network namespace
(unshare -n sh -c 'ip link set lo up && python3 bench/bench_first_info.py ...'); it needs
`ffmpeg` and `dbus-send`. Everything it makes lives in a temporary folder removed at the end.

The library: --count files cycling through 30 s 720p H.264/AAC clips as MP4, Matroska and
MPEG-TS and 3-minute MP3s, each a copy of its own (a name the daemon has not seen); with
--small, 8 s 360p MP4 clips and 3-minute MP3s, half each. The CPU of the children counts the
vetting server and the children it forked as well as the children the daemon waited for. Each round
starts a fresh daemon on a fresh data folder and asks "info" of every file in a row, then once
more forcing the file open (a picture of its own size) now that every file is vetted. With
--compare (given once or more) the programs take turns round by round (A B A B ...), so that a
busy machine weighs on all alike.

Prints per round: the first pass (total, mean, slowest), the opening pass, the CPU time of the
daemon and of its children, and the load before and after. Target: the first pass within a
few seconds of what the same files cost without vetting (11.1 s for 50 files on the machine
of the measure that set it).
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))

import daemonscript  # noqa: E402
import plumeclient  # noqa: E402
import plumedaemon  # noqa: E402

PATH_INFO = "/proc/info"
SOURCES = 3
CLIP_SECONDS = 30
SONG_SECONDS = 180
SHORT_SECONDS = 8
OPENING_INFO = {"image-width": 160, "image-height": 120}


def make_sources(work):
    sources = []
    for number in range(SOURCES):
        clip = work / ("clip%d.mp4" % number)
        daemonscript.ffmpeg(["-f", "lavfi", "-i",
                             "testsrc2=size=1280x720:rate=25:duration=%d" % CLIP_SECONDS,
                             "-f", "lavfi", "-i",
                             "sine=frequency=%d:duration=%d" % (300 + 100 * number, CLIP_SECONDS),
                             "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                             "-c:a", "aac"], clip)
        sources.append(clip)
        for extension in ("mkv", "ts"):
            copy = work / ("clip%d.%s" % (number, extension))
            daemonscript.ffmpeg(["-i", str(clip), "-c", "copy"], copy)
            sources.append(copy)
        song = work / ("song%d.mp3" % number)
        daemonscript.ffmpeg(["-f", "lavfi", "-i",
                             "sine=frequency=%d:duration=%d" % (500 + 50 * number, SONG_SECONDS),
                             "-c:a", "libmp3lame", "-b:a", "192k"], song)
        sources.append(song)
    return sources


def make_small_sources(work):
    """Short clips and songs, as a household's new folder holds them."""
    sources = []
    for number in range(SOURCES):
        clip = work / ("short%d.mp4" % number)
        daemonscript.ffmpeg(["-f", "lavfi", "-i",
                             "testsrc2=size=640x360:rate=25:duration=%d" % SHORT_SECONDS,
                             "-f", "lavfi", "-i",
                             "sine=frequency=%d:duration=%d" % (300 + 100 * number, SHORT_SECONDS),
                             "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                             "-c:a", "aac"], clip)
        sources.append(clip)
        song = work / ("song%d.mp3" % number)
        daemonscript.ffmpeg(["-f", "lavfi", "-i",
                             "sine=frequency=%d:duration=%d" % (500 + 50 * number, SONG_SECONDS),
                             "-c:a", "libmp3lame", "-b:a", "192k"], song)
        sources.append(song)
    return sources


def cpu_of(pid):
    """(own, children's) CPU seconds of a process; the children's counts those it waited for
    and every process below it still running (a vetting server and its children), with
    theirs."""
    ticks = os.sysconf("SC_CLK_TCK")
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    children = (int(fields[13]) + int(fields[14])) / ticks
    for below in daemonscript.descendants(pid):
        try:
            with open("/proc/%d/stat" % below) as stat:
                its = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if its[0] != "Z":
            children += sum(int(its[field]) for field in (11, 12, 13, 14)) / ticks
    return ((int(fields[11]) + int(fields[12])) / ticks, children)


def one_round(program, sources, count):
    with tempfile.TemporaryDirectory(prefix="plume-first-info-") as root:
        root = Path(root)
        library = root / "library"
        library.mkdir()
        names = []
        for number in range(count):
            source = sources[number % len(sources)]
            name = "%03d-%s" % (number, source.name)
            shutil.copyfile(source, library / name)
            names.append(name)
        daemon = plumedaemon.start(program, str(root))
        try:
            plumedaemon.share_folder(daemon.folder, "Library", "video", library)
            with plumeclient.PlumeClient(daemon.port, plumeclient.load_config_key(),
                                         timeout=600) as client:
                daemonscript.expect_ok(client.hello(), "hello")
                daemonscript.expect_ok(client.login("", ""), "login")
                cpu_before = cpu_of(daemon.process.pid)
                times = []
                for name in names:
                    started = time.monotonic()
                    reply = client.session_command(PATH_INFO, "info", {"path": "/Library/" + name})
                    times.append(time.monotonic() - started)
                    daemonscript.expect(not reply.get("error"), "%s: %r" % (name, reply))
                cpu_after = cpu_of(daemon.process.pid)
                started = time.monotonic()
                for name in names:
                    reply = client.session_command(PATH_INFO, "info",
                                                   dict(OPENING_INFO, path="/Library/" + name))
                    daemonscript.expect(not reply.get("error"), "%s: %r" % (name, reply))
                opening = time.monotonic() - started
        finally:
            daemon.stop()
    return {
        "first": sum(times),
        "mean": statistics.mean(times),
        "slowest": max(times),
        "opening": opening,
        "cpu": cpu_after[0] - cpu_before[0],
        "children": cpu_after[1] - cpu_before[1],
    }


def load():
    return "%.1f" % os.getloadavg()[0]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--compare", action="append", default=[])
    parser.add_argument("--count", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--small", action="store_true",
                        help="8 s 360p clips and 3-minute songs, half each")
    args = parser.parse_args(argv)
    programs = [args.daemon] + args.compare
    with tempfile.TemporaryDirectory(prefix="plume-first-info-src-") as work:
        sources = make_small_sources(Path(work)) if args.small else make_sources(Path(work))
        results = {program: [] for program in programs}
        for number in range(args.rounds):
            for program in programs:
                before = load()
                result = one_round(program, sources, args.count)
                results[program].append(result)
                print("round %d %s: first info of %d files %.2f s (mean %.3f s, slowest %.3f s), "
                      "opening them again %.2f s, CPU daemon %.2f s children %.2f s, load %s -> %s"
                      % (number + 1, program, args.count, result["first"], result["mean"],
                         result["slowest"], result["opening"], result["cpu"], result["children"],
                         before, load()), flush=True)
    for program in programs:
        firsts = [result["first"] for result in results[program]]
        cpus = [result["cpu"] + result["children"] for result in results[program]]
        print("%s: first pass min %.2f s, median %.2f s, max %.2f s; CPU of the daemon and "
              "its children median %.2f s" % (program, min(firsts), statistics.median(firsts),
                                              max(firsts), statistics.median(cpus)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
