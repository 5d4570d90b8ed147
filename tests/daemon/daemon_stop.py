#!/usr/bin/env python3
"""SIGTERM ends the daemon within 2 s whatever its threads do, with what a stop keeps kept.

    python3 daemon_stop.py --daemon PATH

For each case a fresh daemon (a test build, where PLUME_TEST_STALL adds work that never ends
and checks nothing) shares a clip; a client plays it and stops it half way, which stores its
progress. Then, as the case says, nothing more happens, or a client asks for the information
of a Matroska file of a million cue points in decreasing time (FFmpeg inserts each one at the
front of its index on the first seek, minutes of work that checks nothing; the daemon's vetting
child does it), or a request's
thread or a client session's thread is kept at the test build's endless work, or a request's
thread holds stdio's locks for good with another thread stuck inside the log behind them (as
threads writing to a console no one reads would), or threads apart from the server's do that,
and SIGTERM comes. The daemon ends with 0 within 2 s; the progress is in the database, the control socket
and the instance lock are gone; and the log says it ended threads that did not leave when the
endless work held them (the Matroska file may be refused before it holds one).

Exit 0 on success, 1 on failure.
"""

import argparse
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import daemonscript  # noqa: E402
import plumeclient  # noqa: E402
import plumedaemon  # noqa: E402
from daemonscript import Failure, av_clip, expect, expect_ok, wait_for  # noqa: E402

STALL_SWITCH = "PLUME_TEST_STALL"
CLIP = "clip.mp4"
CLIP_SECONDS = 4
PROGRESS = 40.0
# From SIGTERM to the end of the process.
STOP_BOUND_S = 2.0
# Until the work that never ends has begun: a wait for a condition, for a sanitizer build on a
# loaded machine.
STALL_WAIT_S = 60.0
LEFT_BEHIND = "threads that did not leave"
CUES_FILE = "cues.mkv"
CUE_POINTS = 1000000
# CPU time the daemon spends on the Matroska file before SIGTERM: it is at work on it then.
CUES_WORK_S = 1.0
# Case name, the stall (None: nothing stuck; a path of the endless work; CUES_FILE: its
# information asked), what the daemon logs once the endless work began, and whether the log
# says it ended threads that did not leave (None: either).
CASES = (
    ("nothing stuck", None, None, False),
    ("a seek in a million cue points", CUES_FILE, None, None),
    ("a request's thread stuck", "/test/stall", "test stall : a request's thread", True),
    ("a session's thread stuck", "/test/stall-session", "test stall : a session's thread",
     True),
    ("the log's locks held", "/test/stall-log", "test stall : the log's locks", True),
    ("the log's locks held aside", "/test/stall-log-aside",
     "test stall : the log's locks, aside", None),
)


# Matroska element ids.
EBML_HEADER = b"\x1a\x45\xdf\xa3"
SEGMENT = b"\x18\x53\x80\x67"
SEEK_HEAD = b"\x11\x4d\x9b\x74"
SEEK = b"\x4d\xbb"
SEEK_ID = b"\x53\xab"
SEEK_POSITION = b"\x53\xac"
INFO = b"\x15\x49\xa9\x66"
TRACKS = b"\x16\x54\xae\x6b"
CLUSTER = b"\x1f\x43\xb6\x75"
CUES = b"\x1c\x53\xbb\x6b"
CUE_POINT = b"\xbb"
CUE_TIME = b"\xb3"
CUE_TRACK_POSITIONS = b"\xb7"
CUE_TRACK = b"\xf7"
CUE_CLUSTER_POSITION = b"\xf1"
VOID = b"\xec"


def ebml_size(size):
    length = 1
    while size >= (1 << (7 * length)) - 1:
        length += 1
    return ((1 << (7 * length)) | size).to_bytes(length, "big")


def ebml(element, payload):
    return element + ebml_size(len(payload)) + payload


def ebml_uint(element, value, width):
    return ebml(element, value.to_bytes(width, "big"))


def ebml_children(data, start, end):
    """(id, offset, whole element) of the elements from start to end."""
    while start < end:
        length = 1
        while not data[start] & (0x80 >> (length - 1)):
            length += 1
        element = data[start:start + length]
        size_length = 1
        while not data[start + length] & (0x80 >> (size_length - 1)):
            size_length += 1
        size = int.from_bytes(data[start + length:start + length + size_length], "big")
        size &= (1 << (7 * size_length)) - 1
        whole = length + size_length + size
        yield element, start, data[start:start + whole]
        start += whole


def make_cues_mkv(path, work):
    """A 4 s clip remuxed with CUE_POINTS cue points in decreasing time at its first cluster,
    under 16 MiB."""
    clip = work / "clip.mkv"
    daemonscript.ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=4",
                         "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"], clip)
    data = clip.read_bytes()
    top = {element: whole for element, _, whole in ebml_children(data, 0, len(data))}
    segment = top[SEGMENT]
    # The segment's payload follows its id (4 bytes) and its size.
    size_length = 1
    while not segment[4] & (0x80 >> (size_length - 1)):
        size_length += 1
    body = segment[4 + size_length:]
    kept = [(element, whole) for element, _, whole in ebml_children(body, 0, len(body))
            if element not in (SEEK_HEAD, CUES, VOID)]

    def seek_head(positions):
        return ebml(SEEK_HEAD, b"".join(
            ebml(SEEK, ebml(SEEK_ID, element) + ebml_uint(SEEK_POSITION, position, 8))
            for element, position in positions))

    wanted = (INFO, TRACKS, CUES)
    position = len(seek_head([(element, 0) for element in wanted]))
    at = {}
    for element, whole in kept:
        at.setdefault(element, position)
        position += len(whole)
    at[CUES] = position
    track = ebml(CUE_TRACK_POSITIONS, ebml_uint(CUE_TRACK, 1, 1)
                 + ebml_uint(CUE_CLUSTER_POSITION, at[CLUSTER], 2))
    cues = ebml(CUES, b"".join(
        ebml(CUE_POINT, ebml_uint(CUE_TIME, time, 3) + track) for time in range(CUE_POINTS, 0, -1)))
    segment = ebml(SEGMENT, seek_head([(element, at[element]) for element in wanted])
                   + b"".join(whole for _, whole in kept) + cues)
    path.write_bytes(top[EBML_HEADER] + segment)
    clip.unlink()


def store_progress(daemon):
    with daemonscript.client(daemon) as client:
        expect_ok(client.hello(), "hello")
        expect_ok(client.login("", ""), "login")
        path = "/Videos/" + CLIP
        played = client.session_command("/proc/video", "play",
                                        {"path": path, "protocol": "httplive"})
        expect_ok(played, "play")
        stopped = client.session_command("/proc/video", "stop",
                                         {"path": path, "progress": PROGRESS, "async": False})
        expect_ok(stopped, "stop")


def ask(daemon, path):
    """Asks for path (no answer is awaited) on a thread of its own."""
    def run():
        try:
            urllib.request.urlopen("http://127.0.0.1:%d%s" % (daemon.port, path), timeout=600)
        except OSError:
            pass  # the daemon ended under it

    threading.Thread(target=run, daemon=True).start()


def ask_cues_info(daemon):
    def run():
        try:
            with daemonscript.client(daemon, timeout=600) as client:
                client.hello()
                client.login("", "")
                client.session_command("/proc/info", "info", {"path": "/Videos/" + CUES_FILE})
        except (OSError, plumeclient.PlumeError):
            pass  # the daemon ended under it

    threading.Thread(target=run, daemon=True).start()


def family_cpu(pid):
    """CPU seconds of the daemon, its running children (a file new to it is opened first in a
    child of its own) and the children it has waited for."""
    process = daemonscript.DaemonProcess(pid)
    total = process.cpu() + process.children_cpu()
    children = set()
    for task in Path("/proc/%d/task" % pid).glob("*"):
        try:
            children.update(int(c) for c in (task / "children").read_text().split())
        except OSError:
            pass  # a thread that ended meanwhile
    for child in children:
        try:
            total += daemonscript.DaemonProcess(child).cpu()
        except OSError:
            pass  # it ended meanwhile; its time is counted as waited for, or lost
    return total


def stored_progress(folder):
    with sqlite3.connect(str(folder / "metadata.db")) as db:
        return [row for row in db.execute("select file, progress from recent")]


def run_case(program, name, stall, began, left_behind):
    with tempfile.TemporaryDirectory(prefix="plume-stop-") as root:
        root = Path(root)
        media = root / "media"
        media.mkdir()
        av_clip(media / CLIP, CLIP_SECONDS)
        if stall == CUES_FILE:
            make_cues_mkv(media / CUES_FILE, root)
        # The daemon on its own headless platform, as installed: the offscreen one never frees
        # its screen, which the sanitizer build's leak check counts at a clean exit.
        daemon = plumedaemon.start(program, root, platform=None)
        try:
            plumedaemon.share_folder(daemon.folder, "Videos", "video", media)
            store_progress(daemon)
            if stall == CUES_FILE:
                before = family_cpu(daemon.process.pid)
                ask_cues_info(daemon)
                wait_for(lambda: family_cpu(daemon.process.pid),
                         lambda cpu: cpu - before >= CUES_WORK_S, STALL_WAIT_S,
                         "%s: the daemon or its vetting child at work on the file" % name)
            elif stall:
                ask(daemon, stall)
                wait_for(daemon.said, lambda said: began in said, STALL_WAIT_S,
                         "%s: the stall begins" % name)
            control = daemon.folder / "run" / "control"
            lock = daemon.folder / "PlumeDaemon.lock"
            expect(control.exists() and lock.exists(),
                   "%s: no control socket or instance lock while the daemon runs" % name)

            daemon.process.send_signal(signal.SIGTERM)
            sent = time.monotonic()
            try:
                daemon.process.wait(30)
            except subprocess.TimeoutExpired:
                raise Failure("%s: SIGTERM did not end the daemon in 30 s" % name)
            took = time.monotonic() - sent
            said = daemon.said()
            expect(daemon.process.returncode == 0,
                   "%s: exit code %r" % (name, daemon.process.returncode))
            expect(took < STOP_BOUND_S, "%s: SIGTERM took %.2f s" % (name, took))
            if left_behind is not None:
                expect((LEFT_BEHIND in said) == left_behind,
                       "%s: the log %s ending threads that did not leave"
                       % (name, "does not say" if left_behind else "says"))
            expect(not control.exists(), "%s: the control socket is left" % name)
            expect(not lock.exists(), "%s: the instance lock is left" % name)
            rows = stored_progress(daemon.folder)
            expect(rows == [(CLIP, PROGRESS)], "%s: stored progress %r" % (name, rows))
            return "%s %.2f s%s" % (name, took, " (threads left)" if LEFT_BEHIND in said else "")
        except Failure as failure:
            raise Failure("%s\nthe daemon said:\n%s" % (failure, daemon.said()))
        finally:
            daemon.stop()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--daemon", required=True)
    args = parser.parse_args(argv)
    os.environ[STALL_SWITCH] = "1"
    try:
        summary = [run_case(args.daemon, *case) for case in CASES]
    except (Failure, plumedaemon.DaemonError, plumeclient.PlumeError, OSError) as exc:
        print("FAIL daemon-stop: %s" % exc)
        return 1
    print("PASS daemon-stop: %s" % ", ".join(summary))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
