#!/usr/bin/env python3
"""The streaming performance rounds, interleaved, on a Release build.

    python3 bench/run_perf_rounds.py [--build build-bench] [--rounds 5] [--seconds 60]

Needs a build configured with -DCMAKE_BUILD_TYPE=Release -DPLUME_BUILD_BENCH=ON (bench_hls,
bench_rtp, PlumeDaemon), `ffmpeg` and `ffprobe`. Runs in a network namespace of its own (it
re-runs itself under `unshare -n` with only the loopback up, as root), talks only to
127.0.0.1, and keeps everything it makes in temporary folders.

In order, each printing every round with the load average and then min/median/max:
 1. the resident memory of an idle PlumeDaemon (started, left alone a few seconds), which the
    session's peak is counted on;
 2. the time from the HLS master playlist request to the first segment through a running
    PlumeDaemon, rounds interleaved with the ffmpeg tool making the same first segment (goal:
    median <= 1.0 s on a quiet machine);
 3. one HLS session against the one-thread-per-stage ffmpeg anchor, rounds interleaved:
    whole-process CPU and peak resident memory, and their ratios (goals <= 1.0 and <= 1.1);
 4. four sessions at once against four anchors at once (goal: CPU <= 0.9);
 5. the daemon's resident memory 10 s after 8 sessions ended by themselves, over its start plus
    the segments it still holds (goal <= 50 MiB);
 6. a 30 s RTSP view against `ffmpeg -re -t 30 ... -f rtp` with the session's settings (goal:
    CPU <= 1.05);
 7. ten players at once on a 720p clip through a running PlumeDaemon, beside one busy loop per
    processor so the encoders fall behind: the daemon's peak (VmHWM), at the top of the ladder
    (one 720p variant) and at the default 512000 bit/s (three small variants); every player's
    stream is checked for every picture.
Then the summary lines of all of them. About 40 minutes on an idle 8-core machine with the
default 5 rounds.
"""

import argparse
import os
import re
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "support"))

import languard  # noqa: E402
import plumedaemon  # noqa: E402

IDLE_SETTLE_SECONDS = 5
# The lines of each bench's own summary, picked for the closing summary.
SUMMARY = re.compile(r"^\s*(CPU|peak memory|wall|first segment)\s+min|^ratio|^memory after|"
                     r"^peak of|^peak a session|^daemon CPU over|^\d+ players at once|"
                     r"^CPU ratio|^daemon master to first|^tool start to first|"
                     r"^HLS session \(|^anchor \(|^anchor: x264|^load|^resident memory|"
                     r"^daemon idle")


def in_namespace():
    return not languard.foreign_links()


def run(label, command, summary):
    print("\n== %s: %s" % (label, " ".join(command)), flush=True)
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True)
    lines = []
    for line in process.stdout:
        sys.stdout.write(line)
        sys.stdout.flush()
        lines.append(line.rstrip("\n"))
    code = process.wait()
    if code != 0:
        raise SystemExit("%s failed with exit code %d" % (label, code))
    summary.append("== " + label)
    summary.extend(line for line in lines if SUMMARY.search(line))


def daemon_idle_mib(program):
    import tempfile
    with tempfile.TemporaryDirectory(prefix="plume-idle-") as folder:
        daemon = plumedaemon.start(str(program), Path(folder))
        try:
            time.sleep(IDLE_SETTLE_SECONDS)
            status = Path("/proc/%d/status" % daemon.process.pid).read_text()
            return int(re.search(r"VmRSS:\s+(\d+)", status).group(1)) / 1024.0
        finally:
            daemon.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(HERE.parent / "build-bench"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=60.0)
    args = parser.parse_args()

    if not in_namespace():
        if os.environ.get("PLUME_PERF_NAMESPACE"):
            raise SystemExit("links other than lo are still up inside the namespace")
        script = " ".join("'%s'" % word for word in [sys.executable] + sys.argv)
        environment = dict(os.environ, PLUME_PERF_NAMESPACE="1")
        return subprocess.call(["unshare", "-n", "sh", "-c",
                                "ip link set lo up && exec " + script], env=environment)

    build = Path(args.build)
    bench_hls = build / "bench" / "bench_hls"
    bench_rtp = build / "bench" / "bench_rtp"
    daemon = build / "PlumeDaemon"
    for program in (bench_hls, bench_rtp, daemon):
        if not program.exists():
            raise SystemExit("%s is missing: build with -DPLUME_BUILD_BENCH=ON" % program)
    rounds = str(max(5, args.rounds))
    began = time.monotonic()
    summary = []

    idle = daemon_idle_mib(daemon)
    line = "daemon idle resident memory: %.1f MiB; load %s" % (
        idle, " ".join(Path("/proc/loadavg").read_text().split()[:3]))
    print(line, flush=True)
    summary.append(line)
    run("HLS master playlist to first segment", [sys.executable,
        str(HERE / "bench_hls_daemon.py"), "--daemon", str(daemon), "--seconds",
        str(args.seconds), "--rounds", rounds, "--first-only"], summary)
    run("1 HLS session vs the anchor", [str(bench_hls), str(args.seconds), "--rounds", rounds,
                                         "--daemon-idle", "%.1f" % idle], summary)
    run("4 HLS sessions vs 4 anchors", [str(bench_hls), str(args.seconds), "--rounds", rounds,
                                         "--sessions", "4", "--daemon-idle", "%.1f" % idle],
        summary)
    run("memory after the end of 8 sessions",
        [sys.executable, str(HERE / "bench_hls_daemon.py"), "--daemon", str(daemon),
         "--seconds", str(args.seconds), "--ended-only", "--ended", "8", "--ended-rounds",
         rounds], summary)
    run("RTSP 30 s view vs ffmpeg -re -t 30", [str(bench_rtp), "--view", rounds], summary)
    busy = str(os.cpu_count() or 1)
    for bandwidth, screen in (("10240000", "1920x1080"), ("512000", "1280x720")):
        run("10 players at once on a 720p clip at %s bit/s, %s busy loops" % (bandwidth, busy),
            [sys.executable, str(HERE / "bench_hls_daemon.py"), "--daemon", str(daemon),
             "--seconds", str(args.seconds), "--many", "10", "--many-rounds", "3",
             "--many-bandwidth", bandwidth, "--many-screen", screen, "--busy", busy], summary)

    print("\n==== summary (%.0f min)" % ((time.monotonic() - began) / 60))
    for line in summary:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
