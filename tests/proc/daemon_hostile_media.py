#!/usr/bin/env python3
"""Media files made to cost FFmpeg's own readers (hostile_media.py: an OMA file and one named
.mp3 with a tag of compressed frames, ADTS AAC with such a tag after its first frames, an MP4
with a compressed movie header inflating to 1.5 GiB and one with 60 MiB of empty boxes in
its plain header, an M4A with a cover of 100 MiB, FLAC with 36 pictures of 15 MiB, Matroska
with six 80 MB attachments and an ASS track, Matroska files of 17 and 60 subtitle or audio
streams without a start time) in the shares of a running PlumeDaemon. Each is asked for its
information and played; each answer comes (a refusal counts) within a bound of the daemon's CPU
time and of growth of its peak resident memory (VmHWM), while a client from another address is
answered. At the end, with requests for all of them under way, SIGTERM ends the daemon.

    python3 daemon_hostile_media.py --daemon PATH [--by-hand]

--by-hand is the measurement against a Release build: every file asked three times at once
for its information and played, to the last answer, probes from another address meanwhile,
then the same again and SIGTERM while it goes on; it prints the daemon's peak memory, the
slowest probe and how long SIGTERM took, and fails past 500 MB, 2 s and 2 s. Without it the
bounds leave room for a sanitizer build on a loaded machine.

Exit 0 on success, 1 on failure.
"""

import os
import signal
import socket
import sys
import tempfile
import threading
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import daemonscript  # noqa: E402
import hostile_media  # noqa: E402
import plumeclient  # noqa: E402
import plumedaemon  # noqa: E402
from daemonscript import expect, expect_ok  # noqa: E402

PATH_INFO = "/proc/info"
PATH_AUDIO = "/proc/audio"
PATH_VIDEO = "/proc/video"
PROBE_SOURCE = "127.0.0.2"
# What one file may cost the daemon: growth of its peak resident memory and CPU time. A file
# left unbounded takes gigabytes and a minute or more.
MEMORY_BOUND_MB = 300
CPU_BOUND_S = 30.0
# A client from another address meanwhile, and the stop: room for a sanitizer build beside a
# whole suite; the run by hand holds the real bounds.
PROBE_BOUND_S = 20.0
STOP_BOUND_S = 20.0
BY_HAND_PEAK_MB = 500
BY_HAND_PROBE_S = 2.0
BY_HAND_STOP_S = 2.0
# Requests still under way when SIGTERM comes in the run by hand.
ROUNDS = 3


def fetch(url, limit=8 * 1024 * 1024):
    """GETs url, reading at most limit bytes; the status and the bytes read."""
    try:
        with urllib.request.urlopen(url, timeout=600) as answer:
            return answer.status, answer.read(limit)
    except urllib.error.HTTPError as error:
        return error.code, b""


def first_uri(playlist, base):
    for line in playlist.decode(errors="replace").splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            return urllib.request.urljoin(base, line)
    return None


def info(client, path):
    """Asks for a file's information; True when answered with it, False when refused."""
    reply = client.session_command(PATH_INFO, "info", {"path": path})
    expect(isinstance(reply, dict), "info %s: no answer" % path)
    return not reply.get("error")


def play(client, path, video):
    """Plays a file (audio as MP3, a video as HTTP Live Streaming up to its first segment);
    True when something played, False when refused."""
    if not video:
        reply = client.session_command(PATH_AUDIO, "play", {"path": path, "bandwidth": 64000})
        if reply.get("error") or "url" not in reply:
            return False
        status, body = fetch(reply["url"], 64 * 1024)
        return status == 200 and len(body) > 0
    reply = client.session_command(PATH_VIDEO, "play", {"path": path, "protocol": "httplive"})
    if reply.get("error") or "url" not in reply:
        return False
    try:
        status, master = fetch(reply["url"])
        variant = first_uri(master, reply["url"]) if status == 200 else None
        status, playlist = fetch(variant) if variant else (0, b"")
        segment = first_uri(playlist, variant) if status == 200 else None
        status, body = fetch(segment) if segment else (0, b"")
        return status == 200 and len(body) > 0
    finally:
        client.session_command(PATH_VIDEO, "close", {"path": path, "async": False})


def logged_in(daemon, source=None):
    client = plumeclient.PlumeClient(daemon.port, plumeclient.load_config_key(), timeout=600,
                                     source=source)
    expect_ok(client.hello(), "hello")
    expect_ok(client.login("", "", {"screen-width": 1280, "screen-height": 720}), "login")
    return client


class Prober(threading.Thread):
    """Says hello from another address over and over; keeps the slowest answer."""

    def __init__(self, daemon):
        super().__init__(daemon=True)
        self.port = daemon.port
        self.halt = threading.Event()
        self.slowest = 0.0
        self.count = 0
        self.failure = None

    def run(self):
        while not self.halt.is_set():
            started = time.monotonic()
            try:
                with plumeclient.PlumeClient(self.port, plumeclient.load_config_key(),
                                             timeout=120, source=PROBE_SOURCE) as client:
                    expect_ok(client.hello(), "a probe's hello")
            except Exception as error:  # noqa: BLE001 - the probe reports any failure
                if not self.halt.is_set():
                    self.failure = error
                return
            self.slowest = max(self.slowest, time.monotonic() - started)
            self.count += 1
            self.halt.wait(0.2)

    def stop(self):
        self.halt.set()
        self.join(150)


def files():
    """(share path, is video) of every hostile file."""
    listed = [("/Music/" + name, False) for name, _ in hostile_media.AUDIO_FILES]
    listed += [("/Videos/" + name, True) for name, _ in hostile_media.VIDEO_FILES]
    listed += [("/Videos/" + name, True) for name, _, _ in hostile_media.NO_START_FILES]
    return listed


def vetting_children(pid):
    """Process ids of the processes that vet a file for the daemon: the children its vetting
    server (its program run with -vet -serve) forked, or a child of its own run with -vet
    and a file."""
    found = []
    servers = []
    for child in _children(pid):
        arguments = _arguments(child)
        if b"\0-vet\0" not in arguments:
            continue
        if arguments.endswith(b"\0-serve\0"):
            servers.append(child)
        else:
            found.append(child)
    for server in servers:
        found.extend(_children(server))
    return found


def _children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid and fields[0] != "Z":
                found.append(int(entry))
        except (OSError, ValueError, IndexError):
            continue
    return found


def _arguments(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
            return cmdline.read()
    except OSError:
        return b""


def wait_gone(pids, seconds):
    """Seconds until every process of pids ended, or None past `seconds`."""
    started = time.monotonic()
    while time.monotonic() - started < seconds:
        if not any(os.path.exists("/proc/%d" % pid) for pid in pids):
            return time.monotonic() - started
        time.sleep(0.02)
    return None


def client_gone(daemon, process):
    """A client that closes its connection while its file is being opened frees the daemon's
    thread: the opening (first in a child process that vets the file, as this one is new to
    the daemon) stops at once, long before its own CPU budget would end it."""
    path = "/Videos/slow-header.mp4"
    client = logged_in(daemon)
    # The request goes on a connection of its own: one the client reused and finds cut, it
    # sends again, and that request would keep the opening alive.
    client.close()
    cpu = process.cpu()
    asker = threading.Thread(target=lambda: _quietly(info, client, path), daemon=True)
    asker.start()
    deadline = time.monotonic() + 120
    children = []
    while not children and time.monotonic() < deadline:
        children = vetting_children(daemon.process.pid)
        time.sleep(0.02)
    expect(children, "the opening of %s never got under way" % path)
    # Well into FFmpeg's work.
    time.sleep(0.5)
    connection = client._connection
    expect(connection is not None and connection.sock is not None,
           "no connection under way for %s" % path)
    connection.sock.shutdown(socket.SHUT_RDWR)
    marker = "slow-header.mp4': stopped"
    deadline = time.monotonic() + 60
    while marker not in daemon.said() and time.monotonic() < deadline:
        time.sleep(0.05)
    took = process.cpu() - cpu
    expect(marker in daemon.said(), "the opening went on after its client left: %s"
           % daemon.said()[-600:])
    gone = wait_gone(children, 60)
    asker.join(30)
    client.close()
    expect(gone is not None, "the vetting child outlived its client by a minute")
    # Its own budget ends an opening at 8 s of CPU time.
    expect(took < 6.0, "the opening took %.1f s of the daemon's CPU after its client left"
           % took)
    return ["client gone: its opening stopped, the child %.2f s after" % gone]


def terminate(daemon):
    """Sends the daemon SIGTERM; the seconds until it ended, or about 120 when it did not (the
    caller looks whether it did)."""
    started = time.monotonic()
    daemon.process.send_signal(signal.SIGTERM)
    try:
        daemon.process.wait(120)
    except Exception:  # noqa: BLE001 - the caller reports it
        pass
    return time.monotonic() - started


def _quietly(call, *arguments):
    try:
        call(*arguments)
    except Exception:  # noqa: BLE001 - the test closes this client under the call
        pass


def one_by_one(daemon, process):
    """Each file asked for and played on its own, within the bounds of one file."""
    report = []
    prober = Prober(daemon)
    prober.start()
    client = logged_in(daemon)
    try:
        for path, video in files():
            before = process.resident()
            process.reset_peak()
            cpu = process.cpu()
            answered = info(client, path)
            played = play(client, path, video)
            took = process.cpu() - cpu
            grew = process.peak() - before
            expect(process.pid and daemon.process.poll() is None,
                   "the daemon ended on %s: %s" % (path, daemon.said()))
            report.append("%s: info %s, play %s, %.1f s CPU, +%.0f MB peak" % (
                path.rsplit("/", 1)[1], "ok" if answered else "refused",
                "ok" if played else "refused", took, grew))
            expect(took < CPU_BOUND_S, "%s took %.1f s of the daemon's CPU" % (path, took))
            expect(grew < MEMORY_BOUND_MB, "%s grew the daemon by %.0f MB" % (path, grew))
            expect(prober.failure is None, "a probe failed: %s" % prober.failure)
    finally:
        prober.stop()
        client.close()
    expect(prober.failure is None, "a probe failed: %s" % prober.failure)
    expect(prober.count > 0, "no probe was answered")
    expect(prober.slowest < PROBE_BOUND_S, "a probe took %.1f s" % prober.slowest)
    report.append("%d probes, slowest %.2f s" % (prober.count, prober.slowest))
    return report


def all_at_once(daemon, process, rounds, peak_bound, probe_bound, stop_bound):
    """Every file asked for and played `rounds` times at once, probes meanwhile, to the end of
    every answer; then again, and SIGTERM while that goes on ends the daemon within stop_bound."""
    before = process.resident()
    process.reset_peak()
    prober = Prober(daemon)
    prober.start()
    work = files() * rounds

    def request(item):
        path, video = item
        try:
            with logged_in(daemon) as client:
                info(client, path)
                play(client, path, video)
        except Exception as error:  # noqa: BLE001 - the stop may cut any request
            return "%s: %s" % (path, error)
        return None

    pool = ThreadPoolExecutor(max_workers=len(work))
    try:
        started = time.monotonic()
        failed = [failure for failure in pool.map(request, work) if failure]
        took = time.monotonic() - started
        peak = process.peak()
        # Stop the daemon under the requests once they are well into FFmpeg (the slow header's
        # take seconds).
        futures = [pool.submit(request, item) for item in work]
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline and not all(future.done() for future in futures):
            time.sleep(0.05)
        under_way = sum(not future.done() for future in futures)
        peak = max(peak, process.peak())
        prober.stop()
        stopped = terminate(daemon)
    finally:
        prober.stop()
        pool.shutdown(wait=False, cancel_futures=True)
    expect(daemon.process.poll() is not None, "SIGTERM did not end the daemon in 120 s")
    # The daemon turns away connections past its share for one address: reported, not failed.
    report = ["%d requests at once (%d turned away, e.g. %s) answered in %.1f s, resident %.0f MB "
              "before, peak %.0f MB, %d probes, slowest %.2f s, SIGTERM with %d requests under "
              "way took %.2f s" % (len(work), len(failed), failed[:1], took, before, peak,
                                   prober.count, prober.slowest, under_way, stopped)]
    expect(prober.failure is None, "a probe failed: %s" % prober.failure)
    expect(peak < peak_bound, "the daemon peaked at %.0f MB" % peak)
    expect(prober.slowest < probe_bound, "a probe took %.2f s" % prober.slowest)
    expect(stopped < stop_bound, "SIGTERM took %.2f s" % stopped)
    return report


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    by_hand = daemonscript.take_flag(argv, "--by-hand")
    daemonscript.small_asan_quarantine()

    def prepare(root):
        with tempfile.TemporaryDirectory(dir=str(root)) as work:
            hostile_media.make_all(root / "music", root / "videos", Path(work))

    def scenario(daemon, root):
        plumedaemon.share_folder(daemon.folder, "Music", "audio", root / "music")
        plumedaemon.share_folder(daemon.folder, "Videos", "video", root / "videos")
        process = daemonscript.DaemonProcess(daemon.process.pid)
        if by_hand:
            return "; ".join(all_at_once(daemon, process, ROUNDS, BY_HAND_PEAK_MB,
                                         BY_HAND_PROBE_S, BY_HAND_STOP_S))
        report = client_gone(daemon, process)
        report += one_by_one(daemon, process)
        report += all_at_once(daemon, process, 1, float("inf"), PROBE_BOUND_S, STOP_BOUND_S)
        return "; ".join(report)

    return daemonscript.main("daemon-hostile-media", __doc__, argv, "plume-hostile-media-",
                             prepare, scenario)


if __name__ == "__main__":
    sys.exit(main())
