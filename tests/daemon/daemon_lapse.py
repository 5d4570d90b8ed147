#!/usr/bin/env python3
"""Many client sessions lapsing hold up neither the control link nor the stop.

    python3 daemon_lapse.py --daemon PATH [--sessions N] [--clip-size WxH] [--clip-seconds S]

A daemon (a test build: PLUME_TEST_SESSION_LAPSE makes idle sessions lapse after a few seconds,
PLUME_TEST_STALL adds a session whose end never comes, as a media's end that waits for a thread
deep in a library call) shares a clip. Clients start HTTP live streams in many sessions, fetch
a segment each and go away; the session whose end never comes lapses with them. While they
lapse the control link answers a call within a second, and SIGTERM ends the daemon with 0
within 2 s, saying it left threads behind.

Exit 0 on success, 1 on failure.
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import daemonscript  # noqa: E402
import plumeclient  # noqa: E402
import plumedaemon  # noqa: E402
from daemonscript import Failure, av_clip, expect, expect_ok, wait_for  # noqa: E402

STALL_SWITCH = "PLUME_TEST_STALL"
LAPSE_SWITCH = "PLUME_TEST_SESSION_LAPSE"
# Idle seconds after which a session lapses: longer than one start of a stream takes in a
# sanitizer build on a busy machine, so a stream starts before its session lapses.
LAPSE_S = 6
CLIP = "clip.mp4"
SESSIONS = 12
# From SIGTERM to the end of the process, and from a control call to its answer.
STOP_BOUND_S = 2.0
CALL_BOUND_S = 1.0
# Waits for conditions, for a sanitizer build on a loaded machine.
WAIT_S = 120.0
LAPSED = "remove expired session"
LEFT_BEHIND = "threads that did not leave"
BUSY = "err.busy"
STALL_BEGAN = "test stall : a session's thread"


def control_address(daemon):
    return "unix:path=" + plumedaemon.dbus_address_value(str(daemon.folder / "run" / "control"))


def call_list_bindings(daemon):
    """Seconds the control link took to answer listBindings; raises Failure without an answer."""
    began = time.monotonic()
    done = subprocess.run(["dbus-send", "--peer=" + control_address(daemon), "--print-reply",
                           "--reply-timeout=30000", "/files", "taro.FileRegistry.listBindings"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    took = time.monotonic() - began
    expect(done.returncode == 0 and b"Videos" in done.stdout,
           "listBindings: %r %r" % (done.stdout, done.stderr.decode(errors="replace")))
    return took


def abandon_stream(daemon):
    """A session that starts an HTTP live stream, fetches its first segment and goes away;
    False when the streams' memory budget refused the stream (the session lapses all the
    same)."""
    with daemonscript.client(daemon) as client:
        expect_ok(client.hello(), "hello")
        expect_ok(client.login("", ""), "login")
        try:
            played = client.session_command("/proc/video", "play",
                                            {"path": "/Videos/" + CLIP, "protocol": "httplive"})
        except plumeclient.ProtocolError as refused:
            expect(BUSY in str(refused), "play: %s" % refused)
            return False
        expect_ok(played, "play")
        url = played.get("url", "")
        expect(url.endswith(".m3u8"), "play url %r" % url)
    playlist = urllib.request.urlopen(url, timeout=WAIT_S).read().decode()
    segment = next(line for line in playlist.splitlines() if line and not line.startswith("#"))
    urllib.request.urlopen(urllib.parse.urljoin(url, segment), timeout=WAIT_S).read()
    return True


def ask(daemon, path):
    def run():
        try:
            urllib.request.urlopen("http://127.0.0.1:%d%s" % (daemon.port, path), timeout=600)
        except OSError:
            pass  # the daemon ended under it

    threading.Thread(target=run, daemon=True).start()


def run(program, sessions, size, seconds):
    with tempfile.TemporaryDirectory(prefix="plume-lapse-") as root:
        root = Path(root)
        media = root / "media"
        media.mkdir()
        av_clip(media / CLIP, seconds, size=size)
        daemon = plumedaemon.start(program, root, platform=None)
        try:
            plumedaemon.share_folder(daemon.folder, "Videos", "video", media)
            ask(daemon, "/test/stall-session")
            wait_for(daemon.said, lambda said: STALL_BEGAN in said, WAIT_S,
                     "the session whose end never comes")
            started = []
            errors = []

            def one():
                try:
                    started.append(abandon_stream(daemon))
                except (OSError, Failure, plumeclient.PlumeError, StopIteration) as exc:
                    errors.append(exc)

            threads = [threading.Thread(target=one) for _ in range(sessions)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(WAIT_S)
            expect(not errors and len(started) == sessions and any(started),
                   "%d of %d sessions, %d streams started: %r"
                   % (len(started), sessions, sum(started), errors[:3]))
            # Until the session whose end never comes and the first of the others lapsed.
            wait_for(lambda: daemon.output_path.read_text(errors="replace").count(LAPSED),
                     lambda count: count >= 2, WAIT_S, "sessions lapsing")
            calls = [call_list_bindings(daemon) for _ in range(3)]
            expect(max(calls) < CALL_BOUND_S,
                   "the control link answered after %s s while sessions lapsed"
                   % ", ".join("%.2f" % c for c in calls))
            lapsed = daemon.output_path.read_text(errors="replace").count(LAPSED)

            daemon.process.send_signal(signal.SIGTERM)
            sent = time.monotonic()
            try:
                daemon.process.wait(30)
            except subprocess.TimeoutExpired:
                raise Failure("SIGTERM did not end the daemon in 30 s")
            took = time.monotonic() - sent
            said = daemon.said()
            expect(daemon.process.returncode == 0, "exit code %r" % daemon.process.returncode)
            expect(took < STOP_BOUND_S, "SIGTERM took %.2f s" % took)
            expect(LEFT_BEHIND in said, "the daemon does not say it left threads behind")
            return ("%d sessions, %d streams, %d lapsed at the call; control link %s s; "
                    "SIGTERM %.2f s" % (sessions + 1, sum(started), lapsed,
                                        "/".join("%.2f" % c for c in calls), took))
        except Failure as failure:
            raise Failure("%s\nthe daemon said:\n%s" % (failure, daemon.said()))
        finally:
            daemon.stop()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--sessions", type=int, default=SESSIONS)
    parser.add_argument("--clip-size", default="320x240")
    parser.add_argument("--clip-seconds", type=int, default=30)
    parser.add_argument("--lapse", type=int, default=LAPSE_S)
    args = parser.parse_args(argv)
    os.environ[STALL_SWITCH] = "1"
    os.environ[LAPSE_SWITCH] = str(args.lapse)
    size = tuple(int(part) for part in args.clip_size.split("x"))
    try:
        summary = run(args.daemon, args.sessions, size, args.clip_seconds)
    except (Failure, plumedaemon.DaemonError, plumeclient.PlumeError, OSError) as exc:
        print("FAIL daemon-lapse: %s" % exc)
        return 1
    print("PASS daemon-lapse: %s" % summary)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
