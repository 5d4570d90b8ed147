"""What the scripts that drive the daemon program share, so that each script reads as its case:
the failure they end with, the tools they run, the clips they make with ffmpeg, waits for a
condition with a deadline that say what they saw, a client of the daemon, and their main.

    Failure                                  the script's own failure, reported as FAIL
    expect(condition, message)               raises Failure(message) unless condition
    expect_ok(reply, step), expect_error(reply, error, step)   a command's reply
    tool(arguments, timeout=240) -> (code, out, err)
    ffmpeg(arguments, path, what="the clip")  "ffmpeg -hide_banner -v error -y ARGS PATH"
    av_clip(path, seconds, size=(320, 240), video="testsrc2")   H.264 and AAC at 48 kHz
    probe(path) -> dict, video_size(probed) -> (width, height) or None
    wait_for(look, done, seconds, what) -> the last look
    DaemonProcess(pid)                       its resident memory, peak and CPU time, and its
                                             ended children's CPU time, from /proc
    client(daemon, timeout) -> PlumeClient on the daemon's port with the daemon's public key
    take_flag(argv, flag) -> bool            whether flag was given, taken out of argv
    small_asan_quarantine()                  for a script that measures the daemon's memory
    main(name, doc, argv, prefix, prepare, scenario, errors=(), platform=...) -> exit code
"""

import json
import os
import time

import plumeclient
import plumedaemon
from plumedaemon import tool

# How often a wait looks again.
LOOK_INTERVAL = 0.1


class Failure(Exception):
    pass


class DaemonProcess:
    """The daemon's resident memory and its peak in MB, and its CPU time in seconds, from /proc."""

    def __init__(self, pid):
        self.pid = pid
        self.ticks = os.sysconf("SC_CLK_TCK")

    def _status(self, name):
        with open("/proc/%d/status" % self.pid) as status:
            for line in status:
                if line.startswith(name + ":"):
                    return int(line.split()[1]) / 1024.0
        raise Failure("no %s for the daemon" % name)

    def resident(self):
        return self._status("VmRSS")

    def peak(self):
        return self._status("VmHWM")

    def reset_peak(self):
        with open("/proc/%d/clear_refs" % self.pid, "w") as refs:
            refs.write("5")

    def _ticks(self, first):
        with open("/proc/%d/stat" % self.pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[first]) + int(fields[first + 1])) / self.ticks

    def cpu(self):
        return self._ticks(11)

    def children_cpu(self):
        """User and system time of the children it has waited for, and of those running now
        with theirs (the vetting server, whose forked children it waits for)."""
        total = self._ticks(13)
        for child in descendants(self.pid):
            try:
                with open("/proc/%d/stat" % child) as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if fields[0] == "Z":
                continue
            # Its own time, and its waited-for children's unless they are counted below.
            total += (int(fields[11]) + int(fields[12])) / self.ticks
            total += (int(fields[13]) + int(fields[14])) / self.ticks
        return total


def descendants(pid):
    """Process ids of the processes below pid, children first."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                parents[int(entry)] = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
    found = []
    wanted = [pid]
    while wanted:
        parent = wanted.pop(0)
        below = [child for child, its in parents.items() if its == parent]
        found.extend(below)
        wanted.extend(below)
    return found


def expect(condition, message):
    if not condition:
        raise Failure(message)


def expect_error(reply, error, step):
    expect(reply.get("error") == error, "%s: expected %r, got %r" % (step, error, reply.get("error")))
    expect("magic" not in reply, "%s: reply carries \"magic\"" % step)


def expect_ok(reply, step):
    expect("error" not in reply, "%s: error %r" % (step, reply.get("error")))
    expect("magic" not in reply, "%s: reply carries \"magic\"" % step)


def ffmpeg(arguments, path, what="the clip"):
    code, _, err = tool(["ffmpeg", "-hide_banner", "-v", "error", "-y"] + list(arguments)
                        + [str(path)])
    expect(code == 0, "ffmpeg could not make %s: %s" % (what, err.decode(errors="replace")))


def av_clip(path, seconds, size=(320, 240), video="testsrc2"):
    """A clip of `seconds` from the lavfi source `video` (its options but size, rate and
    duration), with a 440 Hz tone: H.264 and AAC in whatever `path` names."""
    source = "%s%ssize=%dx%d:rate=25:duration=%g" % (video, "=" if "=" not in video else ":",
                                                      size[0], size[1], seconds)
    ffmpeg(["-f", "lavfi", "-i", source,
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=%g" % seconds,
            "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
            "-c:a", "aac", "-b:a", "64k", "-shortest"], path)


def probe(path):
    code, out, err = tool(["ffprobe", "-v", "error", "-print_format", "json", "-show_format",
                           "-show_streams", str(path)])
    expect(code == 0, "ffprobe %s: %s" % (path, err.decode(errors="replace")))
    return json.loads(out.decode())


def video_size(probed):
    for stream in probed.get("streams", []):
        if stream.get("codec_type") == "video":
            return stream.get("width"), stream.get("height")
    return None


def wait_for(look, done, seconds, what):
    """Looks until done(look()) or the deadline; returns the last look. At the deadline fails
    saying `what` was waited for and what the last look saw."""
    deadline = time.monotonic() + seconds
    while True:
        seen = look()
        if done(seen):
            return seen
        if time.monotonic() >= deadline:
            raise Failure("%s: not within %g s; last seen %r" % (what, seconds, seen))
        time.sleep(LOOK_INTERVAL)


def client(daemon, timeout=120):
    return plumeclient.PlumeClient(daemon.port, plumeclient.load_config_key(), timeout=timeout)


def take_flag(argv, flag):
    """True when flag is among argv, which then loses it."""
    if flag not in argv:
        return False
    argv.remove(flag)
    return True


def small_asan_quarantine():
    """A sanitizer build keeps freed memory in quarantine, which would count as the daemon's
    growth: the daemon started after this keeps little there."""
    options = os.environ.get("ASAN_OPTIONS", "")
    os.environ["ASAN_OPTIONS"] = (options + ":" if options else "") + "quarantine_size_mb=16"


def main(name, doc, argv, prefix, prepare, scenario, errors=(),
         platform=plumedaemon.TEST_PLATFORM):
    """plumedaemon.run_scenario with the script's failures and the client's errors caught."""
    return plumedaemon.run_scenario(name, doc, argv, prefix, prepare, scenario,
                                    (Failure, plumeclient.PlumeError) + tuple(errors), platform)
