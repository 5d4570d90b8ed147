#!/usr/bin/env python3
"""The vetting child's CPU time and peak memory on a table of ordinary files.

Makes the files with the ffmpeg tool (once; later runs reuse them), runs `PlumeDaemon -vet
FILE` of a Release build on each under /usr/bin/time -v, and prints its user and system time,
its peak resident size and what it read. Target: every file far within the child's CPU bound
(kVetCpuSeconds in av/taroavchildvetter.cpp), under a fifth of it.

Usage: bench_vet_table.py --daemon build-release/PlumeDaemon --folder /tmp/vet-table
           [--rounds 3] [--only NAME...]
"""

import argparse
import os
import re
import struct
import subprocess
import sys


def ffmpeg(*arguments):
    subprocess.run(["nice", "ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *arguments],
                   check=True)


def lavfi_video(seconds, size="320x180"):
    return ["-f", "lavfi", "-i", f"testsrc2=size={size}:rate=25:duration={seconds}"]


def lavfi_tone(seconds, rate=48000):
    return ["-f", "lavfi", "-i", f"sine=frequency=440:sample_rate={rate}:duration={seconds}"]


X264 = ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"]


def strip_avi_index(source, target):
    """A copy of an AVI without its idx1 chunk: FFmpeg then walks the file for its index."""
    with open(source, "rb") as f:
        data = bytearray(f.read())
    at = data.rfind(b"idx1")
    if at < 0:
        raise RuntimeError("no idx1 in " + source)
    del data[at:]
    # The RIFF size covers what is left.
    data[4:8] = struct.pack("<I", len(data) - 8)
    with open(target, "wb") as f:
        f.write(data)


def make_table(folder):
    os.makedirs(folder, exist_ok=True)
    path = lambda name: os.path.join(folder, name)
    made = {}

    def shape(name, make):
        if not os.path.exists(path(name)):
            print("making", name, flush=True)
            make(path(name))
        made[name] = path(name)

    # Three hours of H.264 and AAC, put in several containers without encoding again.
    shape("base-3h.mkv", lambda p: ffmpeg(*lavfi_video(10800), *lavfi_tone(10800), *X264,
                                          "-g", "250", "-c:a", "aac", "-b:a", "96k", p))
    base = made.pop("base-3h.mkv")
    shape("film-3h-index-first.mp4",
          lambda p: ffmpeg("-i", base, "-c", "copy", "-movflags", "+faststart", p))
    shape("film-3h-index-last.mp4", lambda p: ffmpeg("-i", base, "-c", "copy", p))
    shape("film-3h.mkv", lambda p: ffmpeg("-i", base, "-c", "copy", p))
    shape("film-3h-dvb.ts", lambda p: ffmpeg("-i", base, "-c", "copy", "-f", "mpegts", p))
    shape("dvd-1h.vob", lambda p: ffmpeg(*lavfi_video(3600, "720x576"), *lavfi_tone(3600),
                                         "-c:v", "mpeg2video", "-b:v", "3M", "-c:a", "ac3",
                                         "-b:a", "192k", "-f", "vob", p))
    eight = []
    for _ in range(8):
        eight += ["-map", "1:a"]
    shape("film-45m-8ac3.m2ts", lambda p: ffmpeg(
        *lavfi_video(2700, "640x360"), *lavfi_tone(2700), "-map", "0:v", *eight, *X264,
        "-b:v", "1M", "-maxrate", "1M", "-bufsize", "2M", "-c:a", "ac3", "-b:a", "384k",
        "-f", "mpegts", "-mpegts_m2ts_mode", "1", p))
    shape("film-1h-indexed.avi", lambda p: ffmpeg(*lavfi_video(3600), *lavfi_tone(3600),
                                                  "-c:v", "mpeg4", "-q:v", "5", "-c:a",
                                                  "libmp3lame", "-b:a", "128k", p))
    shape("film-1h-no-index.avi",
          lambda p: strip_avi_index(made["film-1h-indexed.avi"], p))
    shape("cover-15mb.png", lambda p: ffmpeg("-f", "lavfi", "-i",
                                             "nullsrc=size=3400x3400,geq=random(1)*255:128:128",
                                             "-frames:v", "1", p))
    cover = made.pop("cover-15mb.png")
    shape("hires-24-192-cover.flac", lambda p: ffmpeg(
        *lavfi_tone(600, 192000), "-i", cover, "-map", "0:a", "-map", "1:v", "-c:a", "flac",
        "-sample_fmt", "s32", "-c:v", "copy", "-disposition:v", "attached_pic", p))
    shape("talk-10h.mp3", lambda p: ffmpeg(*lavfi_tone(36000, 22050), "-c:a", "libmp3lame",
                                           "-b:a", "64k", p))
    return made


def vet(daemon, path):
    """The child's figures on one file, as /usr/bin/time -v tells them."""
    run = subprocess.run(["/usr/bin/time", "-v", daemon, "-vet", path],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    out = run.stderr

    def field(name):
        found = re.search(re.escape(name) + r": (\S+)", out)
        return found.group(1) if found else "?"

    cpu = float(field("User time (seconds)")) + float(field("System time (seconds)"))
    return {"status": run.returncode, "cpu": cpu, "kb": int(field("Maximum resident set size "
                                                                  "(kbytes)"))}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--folder", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", nargs="*")
    arguments = parser.parse_args()
    table = make_table(arguments.folder)
    print(f"{'file':34} {'size MB':>8} {'status':>6} {'CPU s (min..max)':>18} {'peak MB':>8}")
    worst = 0.0
    for name, path in table.items():
        if arguments.only and name not in arguments.only:
            continue
        runs = [vet(arguments.daemon, path) for _ in range(arguments.rounds)]
        cpus = [r["cpu"] for r in runs]
        worst = max(worst, max(cpus))
        print(f"{name:34} {os.path.getsize(path) / 1e6:8.1f} {runs[0]['status']:6d} "
              f"{min(cpus):8.2f} .. {max(cpus):6.2f} {max(r['kb'] for r in runs) / 1024:8.1f}",
              flush=True)
    print(f"worst: {worst:.2f} s of CPU")
    return 0


if __name__ == "__main__":
    sys.exit(main())
