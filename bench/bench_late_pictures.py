#!/usr/bin/env python3
"""Streams whose pictures grow after their start, through a running PlumeDaemon on 127.0.0.1.

    python3 bench/bench_late_pictures.py --daemon build-release/PlumeDaemon [--media DIR]
        [--sessions 8] [--seek 58]

Run it by hand on a Release build, as root inside `unshare -n` with `lo` up (not part of the
test suite); it needs `ffmpeg`. Without --media it makes, in a temporary folder, `late8k.mkv`
and `late8k.ts`: 60 s of 640x360 H.264, then 8 s at 8192x8192 with its parameter sets in the
stream (about 110 MB; a minute or two of encoding). A folder given with --media must hold both.

Each case runs on a fresh daemon: its resident memory once idle, then its peak (VmHWM, reset
before the case) while the players read, and the daemon's CPU seconds for the case:
  - one HTTP Live Streaming session of each file from --seek seconds, read by the ffmpeg tool;
  - --sessions of the MKV at once;
  - one RTSP session of the MKV from --seek seconds (RTP over UDP);
  - one HLS session of each file from the start, whose first minute must play.
Every player counts the pictures it got. Targets: one session within 150 MiB of idle, eight
within 1 GiB, the first minute plays (1,500 pictures at 25 per second).
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))

import plumeclient  # noqa: E402
import plumedaemon  # noqa: E402

PATH_VIDEO = "/proc/video"
SHARE = "Late"
TARGET_ONE_MIB = 150
TARGET_MANY_MIB = 1024
FIRST_MINUTE_PICTURES = 60 * 25
PLAYER_LIMIT_SECONDS = 600
SETTLE_SECONDS = 3
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def make_media(folder):
    folder = Path(folder)
    small = folder / "small.h264"
    big = folder / "big.h264"
    steps = [
        ["ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
         "testsrc2=size=640x360:rate=25", "-t", "60", "-c:v", "libx264", "-preset", "veryfast",
         "-x264-params", "repeat-headers=1:bframes=0", "-f", "h264", str(small)],
        ["ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
         "testsrc2=size=8192x8192:rate=25", "-t", "8", "-c:v", "libx264", "-preset",
         "ultrafast", "-b:v", "100M", "-x264-params", "repeat-headers=1", "-f", "h264", str(big)],
    ]
    for step in steps:
        subprocess.run(step, check=True, timeout=3600)
    joined = folder / "late8k.h264"
    with open(joined, "wb") as out:
        for part in (small, big):
            out.write(part.read_bytes())
    for suffix in ("mkv", "ts"):
        # Without B-frames every picture's time is its decoding time, which the muxers need.
        subprocess.run(["ffmpeg", "-hide_banner", "-v", "error", "-y", "-fflags", "+genpts",
                        "-framerate", "25", "-f", "h264", "-i", str(joined), "-c", "copy",
                        str(folder / ("late8k." + suffix))],
                       check=True, timeout=600)
    for part in (small, big, joined):
        part.unlink()


def verbose_log(folder):
    """Asks the daemon for its verbose records, which tell what each stream may take."""
    address = "unix:path=" + plumedaemon.dbus_address_value(str(Path(folder) / "run" / "control"))
    plumedaemon.tool(["dbus-send", "--peer=" + address, "--print-reply", "/log",
                      "taro.ServerLog.setLogLevel", "int32:1"], timeout=30)


def daemon_log(folder):
    """The daemon's log records, over its control link."""
    address = "unix:path=" + plumedaemon.dbus_address_value(str(Path(folder) / "run" / "control"))
    code, out, _ = plumedaemon.tool(["dbus-send", "--peer=" + address, "--print-reply", "/log",
                                     "taro.ServerLog.getLog", "uint32:0", "int32:20000"],
                                    timeout=30)
    if code != 0:
        return ""
    text = out.decode(errors="replace")
    start = text.find("array of bytes")
    if start < 0:
        return ""
    body = text[start:]
    quoted = re.search(r'array of bytes "(.*)"', body, re.S)
    if quoted:
        data = quoted.group(1).encode()
    else:
        data = bytes(int(word, 16) for word in re.findall(r"\b[0-9a-f]{2}\b", body[14:]))
    return data.replace(b"\x1e", b"\n").decode(errors="replace")


def status_kib(pid, field):
    text = Path("/proc/%d/status" % pid).read_text()
    return int(re.search(r"%s:\s+(\d+)" % field, text).group(1))


def cpu_seconds(pid):
    fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def play(port, path, protocol, seek):
    client = plumeclient.PlumeClient(port, timeout=120)
    client.hello()
    client.login("", "", {plumeclient.KEY_SCREEN_WIDTH: 1920,
                          plumeclient.KEY_SCREEN_HEIGHT: 1080})
    reply = client.session_command(PATH_VIDEO, "play", {
        "path": path, "protocol": protocol, "bandwidth": 10240000, "seek": seek})
    return client, reply


def count_pictures(url, protocol, results, index):
    command = ["ffmpeg", "-hide_banner", "-nostats", "-v", "error"]
    if protocol == "rtsp":
        command += ["-rtsp_transport", "udp", "-buffer_size", "8000000"]
    command += ["-i", url, "-map", "0:v:0?", "-f", "framemd5", "-"]
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=PLAYER_LIMIT_SECONDS)
        lines = [line for line in done.stdout.splitlines() if line and not line.startswith(b"#")]
        results[index] = (len(lines), done.returncode, done.stderr.decode(errors="replace")[-300:])
    except subprocess.TimeoutExpired:
        results[index] = (-1, -1, "player outran %d s" % PLAYER_LIMIT_SECONDS)


def run_case(program, media, name, files, protocol, seek, sessions):
    with tempfile.TemporaryDirectory(prefix="plume-late-") as root:
        daemon = plumedaemon.start(program, root)
        try:
            plumedaemon.share_folder(daemon.folder, SHARE, "video", media)
            verbose_log(daemon.folder)
            pid = daemon.process.pid
            time.sleep(SETTLE_SECONDS)
            idle = status_kib(pid, "VmRSS") / 1024.0
            Path("/proc/%d/clear_refs" % pid).write_text("5")
            cpu_before = cpu_seconds(pid)
            clients = []
            players = []
            results = [None] * sessions
            for i in range(sessions):
                path = "/%s/%s" % (SHARE, files[i % len(files)])
                client, reply = play(daemon.port, path, protocol, seek)
                clients.append(client)
                if reply.get("error"):
                    results[i] = (0, 0, "play answered %s" % reply.get("error"))
                    continue
                player = threading.Thread(target=count_pictures,
                                          args=(reply["url"], protocol, results, i))
                player.start()
                players.append(player)
            for player in players:
                player.join()
            peak = status_kib(pid, "VmHWM") / 1024.0
            cpu = cpu_seconds(pid) - cpu_before
            for client in clients:
                try:
                    client.logout()
                finally:
                    client.close()
            log = daemon_log(daemon.folder)
        finally:
            daemon.stop()
    print("%s: idle %.0f MiB, peak %.0f MiB (+%.0f MiB for %d session(s)), %.1f s of CPU"
          % (name, idle, peak, peak - idle, sessions, cpu))
    for i, (pictures, code, said) in enumerate(results):
        print("    player %d (%s): %d pictures, exit %d %s"
              % (i, files[i % len(files)], pictures, code, said.strip().replace("\n", " | ")))
    told = [line for line in log.splitlines()
            if "past the" in line or "busy" in line or "may take" in line]
    for line in told[-4:]:
        print("    daemon: " + line)
    return peak - idle, results


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--media", help="folder holding late8k.mkv and late8k.ts")
    parser.add_argument("--sessions", type=int, default=8)
    parser.add_argument("--seek", type=float, default=58.0)
    args = parser.parse_args(argv)

    with tempfile.TemporaryDirectory(prefix="plume-late-media-") as made:
        media = args.media
        if not media:
            print("making late8k.mkv and late8k.ts ...", flush=True)
            make_media(made)
            media = made
        files = ["late8k.mkv", "late8k.ts"]
        one, _ = run_case(args.daemon, media, "HLS, one session from %gs" % args.seek,
                          files[:1], "httplive", args.seek, 1)
        run_case(args.daemon, media, "HLS (TS), one session from %gs" % args.seek,
                 files[1:], "httplive", args.seek, 1)
        many, _ = run_case(args.daemon, media, "HLS, %d sessions of the MKV from %gs"
                           % (args.sessions, args.seek), files[:1], "httplive", args.seek,
                           args.sessions)
        run_case(args.daemon, media, "RTSP, one session from %gs" % args.seek,
                 files[:1], "rtsp", args.seek, 1)
        _, whole = run_case(args.daemon, media, "HLS, each file from the start", files,
                            "httplive", 0, 2)
    played = min(result[0] for result in whole)
    print("targets: one session %s (%.0f <= %d MiB), %d sessions %s (%.0f <= %d MiB), "
          "first minute %s (%d >= %d pictures)"
          % ("met" if one <= TARGET_ONE_MIB else "MISSED", one, TARGET_ONE_MIB, args.sessions,
             "met" if many <= TARGET_MANY_MIB else "MISSED", many, TARGET_MANY_MIB,
             "met" if played >= FIRST_MINUTE_PICTURES else "MISSED", played,
             FIRST_MINUTE_PICTURES))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
