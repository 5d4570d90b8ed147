#!/usr/bin/env python3
"""Media files whose headers make FFmpeg work before it reads (hostile_shapes.py: an MP4 of eight
tracks of 6.9 M samples, a fragmented MP4 whose runs claim as many, Matroska with a million cue
points in falling time read at the first seek or as the file opens, MPEG-TS of 4,000 programs,
an MP4 of 200,000 freeform tags) in a share of a running PlumeDaemon. Each is refused with the
media error, within a bound of the daemon's own memory, a Matroska one also when played over
HTTP Live Streaming from 4000 s; the refusal comes at once the next time; a client from another
address is answered meanwhile. An ordinary episode with twenty attached 2 MB fonts, new to the
daemon, is answered to eight "info" requests at once. A client that leaves while its file is
vetted, and SIGTERM, end the vetting child. The verdicts outlive the daemon: started again on the
same data, it refuses every shape at once and plays the episode without a child, vets again a
file changed meanwhile and the one whose vetting SIGTERM stopped, and drops the verdicts on the
folder's files when it is no longer shared.

    python3 daemon_hostile_shapes.py --daemon PATH [--by-hand]

--by-hand is the measurement against a Release build: every shape asked three times at once
for its information and played, probes from another address meanwhile; it prints the daemon's
peak memory (VmHWM), the children's (from the daemon's log), the slowest probe, each shape's
time to its verdict, and the extra time of a first "info" and "play" of an ordinary file; it
fails past 500 MB, 2 s for a probe and 2 s for a departed client's child. Then it starts the
daemon again and prints the time of "info" of those files, vetted before the restart.

Exit 0 on success, 1 on failure.
"""

import os
import re
import socket
import sqlite3
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from contextlib import closing
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import daemon_hostile_media as hostile  # noqa: E402
import daemonscript  # noqa: E402
import hostile_shapes  # noqa: E402
import plumedaemon  # noqa: E402
from daemonscript import expect  # noqa: E402

PATH_INFO = "/proc/info"
PATH_VIDEO = "/proc/video"
SHAPES = [name for name, _ in hostile_shapes.SHAPES]
EPISODE = hostile_shapes.EPISODE
# Copies vetted only by the steps that stop them.
GONE_COPY = "falling-cues-gone.mkv"
STOP_COPY = "falling-cues-stop.mkv"
# An ordinary clip and its copies, each new to the daemon, for the cost of vetting.
ORDINARY = "ordinary.mp4"
ORDINARY_COPIES = 4
# One of them, vetted, then changed while the daemon is stopped.
CHANGED = "ordinary0-info.mp4"
# An "info" request that asks for a picture of its own size: never answered from the cached
# information, so the file is opened each time.
OPENING_INFO = {"image-width": 160, "image-height": 120}
# What a refused shape may grow the daemon by: it never opens one itself.
MEMORY_BOUND_MB = 150
# A verdict comes from the child's bounds: 10 s of CPU, or its memory. A sanitizer build on a
# machine running the whole suite needs room; the run by hand holds the real bounds.
VERDICT_BOUND_S = 240.0
KNOWN_BOUND_S = 20.0
PROBE_BOUND_S = 20.0
GONE_BOUND_S = 10.0
STOP_BOUND_S = 20.0
BY_HAND_PEAK_MB = 500
BY_HAND_PROBE_S = 2.0
BY_HAND_GONE_S = 2.0
ROUNDS = 3


def media_error(client, path, play=False, seek=None):
    """Asks for a file's information (or plays it over HTTP Live Streaming from `seek`);
    True when refused with the media error."""
    if play:
        arguments = {"path": path, "protocol": "httplive"}
        if seek is not None:
            arguments["seek"] = seek
        reply = client.session_command(PATH_VIDEO, "play", arguments)
        if not reply.get("error") and "url" in reply:
            try:
                status, master = hostile.fetch(reply["url"])
                variant = hostile.first_uri(master, reply["url"]) if status == 200 else None
                status, _ = hostile.fetch(variant) if variant else (415, b"")
            finally:
                client.session_command(PATH_VIDEO, "close", {"path": path, "async": False})
            return status == 415
        return reply.get("error") == "err.media"
    reply = client.session_command(PATH_INFO, "info", {"path": path})
    expect(isinstance(reply, dict), "info %s: no answer" % path)
    if reply.get("error") != "err.media":
        print("info %s answered %s" % (path, str(reply)[:300]), file=sys.stderr)
    return reply.get("error") == "err.media"


def wait_for_child(daemon, seconds=120):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        children = hostile.vetting_children(daemon.process.pid)
        if children:
            return children
        time.sleep(0.02)
    raise daemonscript.Failure("no vetting child started: %s" % daemon.said()[-600:])


def shapes_refused(daemon, process):
    """Each shape refused, its first time within the child's bounds, then at once; the daemon
    grows by little, a probe from elsewhere is answered."""
    report = []
    prober = hostile.Prober(daemon)
    prober.start()
    client = hostile.logged_in(daemon)
    try:
        for name in SHAPES:
            path = "/Videos/" + name
            before = process.resident()
            process.reset_peak()
            started = time.monotonic()
            refused = media_error(client, path)
            took = time.monotonic() - started
            expect(refused, "%s was not refused: %s" % (name, daemon.said()[-800:]))
            started = time.monotonic()
            expect(media_error(client, path), "%s was not refused again" % name)
            again = time.monotonic() - started
            started = time.monotonic()
            expect(media_error(client, path, play=True, seek=4000),
                   "%s played from 4000 s" % name)
            played = time.monotonic() - started
            grew = process.peak() - before
            report.append("%s: refused in %.1f s, then %.2f s, play %.2f s, +%.0f MB" % (
                name, took, again, played, grew))
            expect(took < VERDICT_BOUND_S, "%s took %.1f s" % (name, took))
            expect(again < KNOWN_BOUND_S and played < KNOWN_BOUND_S,
                   "%s known refused took %.1f s and %.1f s" % (name, again, played))
            expect(grew < MEMORY_BOUND_MB, "%s grew the daemon by %.0f MB" % (name, grew))
            expect(prober.failure is None, "a probe failed: %s" % prober.failure)
    finally:
        prober.stop()
        client.close()
    expect(prober.count > 0, "no probe was answered")
    expect(prober.slowest < PROBE_BOUND_S, "a probe took %.1f s" % prober.slowest)
    report.append("%d probes, slowest %.2f s" % (prober.count, prober.slowest))
    return report


def eight_at_once(daemon, path="/Videos/" + EPISODE):
    """Eight clients ask for one new ordinary file's information at the same moment."""
    def ask(_):
        with hostile.logged_in(daemon) as client:
            reply = client.session_command(PATH_INFO, "info", {"path": path})
            return reply.get("error"), reply.get("duration")

    with ThreadPoolExecutor(max_workers=8) as pool:
        answers = list(pool.map(ask, range(8)))
    failed = [answer for answer in answers if answer[0] or not answer[1]]
    expect(not failed, "of eight info requests of %s, %d failed: %s; %s" % (
        path, len(failed), failed, daemon.said()[-800:]))
    return ["eight info requests of %s at once all answered" % path]


def client_gone(daemon, name=GONE_COPY, bound=GONE_BOUND_S):
    """A client that leaves while its new file is vetted ends the child within the bound."""
    client = hostile.logged_in(daemon)
    # The request goes on a connection of its own: one the client reused and finds cut, it
    # sends again, and that request would keep the vetting alive.
    client.close()
    asker = threading.Thread(
        target=lambda: hostile._quietly(hostile.info, client, "/Videos/" + name), daemon=True)
    asker.start()
    children = wait_for_child(daemon)
    connection = client._connection
    expect(connection is not None and connection.sock is not None, "no connection under way")
    left = time.monotonic()
    connection.sock.shutdown(socket.SHUT_RDWR)
    took = hostile.wait_gone(children, 60)
    asker.join(30)
    client.close()
    expect(took is not None, "the vetting child outlived its client by a minute")
    expect(took < bound, "the vetting child lived %.2f s after its client left" % took)
    marker = "%s': stopped" % name
    deadline = left + 30
    while marker not in daemon.said() and time.monotonic() < deadline:
        time.sleep(0.05)
    expect(marker in daemon.said(), "no stop logged: %s" % daemon.said()[-600:])
    return ["client gone: its vetting child ended %.2f s later" % took]


def stopped_under_vetting(daemon):
    """SIGTERM while a file is vetted ends the daemon and its child."""
    client = hostile.logged_in(daemon)
    asker = threading.Thread(
        target=lambda: hostile._quietly(hostile.info, client, "/Videos/" + STOP_COPY),
        daemon=True)
    asker.start()
    children = wait_for_child(daemon)
    stopped = hostile.terminate(daemon)
    gone = hostile.wait_gone(children, 30)
    client.close()
    expect(daemon.process.poll() is not None, "SIGTERM did not end the daemon")
    expect(gone is not None, "the vetting child outlived the daemon")
    expect(stopped < STOP_BOUND_S, "SIGTERM took %.2f s" % stopped)
    return ["SIGTERM under a vetting took %.2f s, its child gone" % stopped]


def output_length(daemon):
    return len(daemon.output_path.read_text(encoding="utf-8", errors="replace"))


def output_since(daemon, length):
    daemon.output.flush()
    return daemon.output_path.read_text(encoding="utf-8", errors="replace")[length:]


def verdicts(daemon):
    """{file name: passed} of the verdicts in the daemon's metadata database."""
    with closing(sqlite3.connect(str(daemon.folder / "metadata.db"), timeout=30)) as database:
        return {name: bool(passed) for name, passed in
                database.execute("select file, passed from verdict").fetchall()}


def vetted_before_restart(daemon):
    """The file that changes while the daemon is stopped, vetted as it was."""
    with hostile.logged_in(daemon) as client:
        expect(hostile.info(client, "/Videos/" + CHANGED), "%s was refused" % CHANGED)
    return []


def restarted(program, root):
    """The daemon started again on the same data: refused shapes answered at once and the
    episode (which passed) played, with no child; the file changed meanwhile and the one whose
    vetting was stopped are vetted again; the verdicts go when the folder is no longer
    shared."""
    changed = root / "videos" / CHANGED
    times = changed.stat()
    os.utime(changed, ns=(times.st_atime_ns, times.st_mtime_ns - 3600 * 10 ** 9))
    daemon = plumedaemon.start(program, str(root))
    report = []
    try:
        plumedaemon.share_folder(daemon.folder, "Videos", "video", root / "videos")
        process = daemonscript.DaemonProcess(daemon.process.pid)
        kept = verdicts(daemon)
        # The shapes refused, the episode and the changed file passed; a stopped vetting is
        # no verdict.
        expect(all(kept.get(name) is False for name in SHAPES)
               and kept.get(EPISODE) is True and kept.get(CHANGED) is True
               and STOP_COPY not in kept, "the verdicts kept: %s" % kept)
        start = output_length(daemon)
        children = process.children_cpu()
        client = hostile.logged_in(daemon)
        try:
            slowest = 0.0
            for name in SHAPES:
                started = time.monotonic()
                expect(media_error(client, "/Videos/" + name),
                       "%s was not refused after a restart" % name)
                slowest = max(slowest, time.monotonic() - started)
            expect(hostile.play(client, "/Videos/" + EPISODE, True),
                   "%s did not play after a restart: %s" % (EPISODE, daemon.said()[-800:]))
            said = output_since(daemon, start)
            expect(process.children_cpu() == children and " refused: " not in said,
                   "a file vetted before the restart was vetted again (children's CPU %.2f s "
                   "then %.2f s): %s" % (children, process.children_cpu(), said[-800:]))
            for name in SHAPES:
                expect(re.search(r"can't open '[^']*/%s': \S" % re.escape(name), said),
                       "%s: no reason of its refusal logged: %s" % (name, said[-800:]))
            expect(slowest < KNOWN_BOUND_S, "a known shape took %.1f s" % slowest)
            expect(hostile.info(client, "/Videos/" + CHANGED),
                   "%s was refused after it changed" % CHANGED)
            expect(process.children_cpu() > children,
                   "%s, changed while the daemon was stopped, was not vetted again" % CHANGED)
        finally:
            client.close()
        report.append("after a restart: %d shapes refused within %.2f s and the episode played, "
                      "no child; the changed file vetted again" % (len(SHAPES), slowest))
        report += client_gone(daemon, STOP_COPY)
        plumedaemon.unshare_folder(daemon.folder, "Videos")
        daemonscript.wait_for(lambda: verdicts(daemon), lambda kept: not kept, 30,
                              "the verdicts on the files of a folder no longer shared dropped")
        report.append("its verdicts dropped with the share")
    finally:
        daemon.stop()
    return report


def restart_cost(program, root, daemon):
    """The time of "info" of ordinary files vetted before a restart, after it."""
    client = hostile.logged_in(daemon)
    try:
        vetted = info_times(client, "vetted")
    finally:
        client.close()
    daemon.stop()
    daemon = plumedaemon.start(program, str(root))
    try:
        plumedaemon.share_folder(daemon.folder, "Videos", "video", root / "videos")
        process = daemonscript.DaemonProcess(daemon.process.pid)
        children = process.children_cpu()
        client = hostile.logged_in(daemon)
        try:
            again = info_times(client, "after a restart")
        finally:
            client.close()
        expect(process.children_cpu() == children, "a file was vetted again after a restart")
    finally:
        daemon.stop()
    return [vetted, again]


def info_times(client, when):
    """Mean times of "info" of the vetted ordinary files: opened, and from the cache."""
    opened, cached = [], []
    for number in range(ORDINARY_COPIES):
        path = "/Videos/ordinary%d-info.mp4" % number
        started = time.monotonic()
        reply = client.session_command(PATH_INFO, "info", dict(OPENING_INFO, path=path))
        opened.append(time.monotonic() - started)
        expect(not reply.get("error"), "%s was refused %s" % (path, when))
        started = time.monotonic()
        expect(hostile.info(client, path), "%s was refused %s" % (path, when))
        cached.append(time.monotonic() - started)
    return "%s: info opening the file %.3f s, from its cached information %.3f s" % (
        when, sum(opened) / len(opened), sum(cached) / len(cached))


def vetting_cost(daemon):
    """The first "info" and "play" of a new ordinary file against the next ones."""
    client = hostile.logged_in(daemon)
    firsts, thens = [], []
    try:
        for number in range(ORDINARY_COPIES):
            for play in (False, True):
                path = "/Videos/ordinary%d-%s.mp4" % (number, "play" if play else "info")
                times = []
                for _ in range(2):
                    started = time.monotonic()
                    if play:
                        expect(hostile.play(client, path, True), "%s did not play" % path)
                    else:
                        expect(hostile.info(client, path), "%s was refused" % path)
                    times.append(time.monotonic() - started)
                firsts.append((play, times[0]))
                thens.append((play, times[1]))
    finally:
        client.close()

    def mean(values, play):
        chosen = [value for kind, value in values if kind == play]
        return sum(chosen) / len(chosen)

    return ["first info %.3f s against %.3f s, first play %.3f s against %.3f s" % (
        mean(firsts, False), mean(thens, False), mean(firsts, True), mean(thens, True))]


def children_figures(said):
    """{file name: (wall s, CPU s, peak MB)} of the vetting children, from the daemon's log of
    its refusals."""
    found = {}
    for name, wall, cpu, peak in re.findall(
            r"/([^/']+)' refused: .*\(([\d.]+) s, ([\d.]+) s of CPU, (\d+) MB resident\)", said):
        found[name] = (float(wall), float(cpu), int(peak))
    return found


def by_hand(program, root, daemon, process):
    report = vetting_cost(daemon)
    before = process.resident()
    process.reset_peak()
    prober = hostile.Prober(daemon)
    prober.start()
    work = [name for name in SHAPES] * ROUNDS
    times = {}

    def request(name):
        started = time.monotonic()
        with hostile.logged_in(daemon) as client:
            refused = media_error(client, "/Videos/" + name)
            media_error(client, "/Videos/" + name, play=True, seek=4000)
        times.setdefault(name, []).append(time.monotonic() - started)
        return refused

    try:
        with ThreadPoolExecutor(max_workers=len(work)) as pool:
            refused = list(pool.map(request, work))
        peak = process.peak()
    finally:
        prober.stop()
    report.append("%d requests at once, %d refused, resident %.0f MB before, peak %.0f MB, "
                  "%d probes, slowest %.2f s" % (len(work), sum(refused), before, peak,
                                                 prober.count, prober.slowest))
    output = (daemon.root / "daemon-output.txt").read_text(errors="replace")
    children = children_figures(output)
    for name in SHAPES:
        wall, cpu, child_peak = children.get(name, (0, 0, 0))
        report.append("%s: answered within %.1f s, its child %.1f s, %.1f s of CPU, peak %d MB"
                      % (name, max(times[name]), wall, cpu, child_peak))
    report += eight_at_once(daemon)
    report += client_gone(daemon, bound=BY_HAND_GONE_S)
    expect(all(refused), "a shape was answered")
    expect(prober.failure is None, "a probe failed: %s" % prober.failure)
    expect(peak < BY_HAND_PEAK_MB, "the daemon peaked at %.0f MB" % peak)
    expect(prober.slowest < BY_HAND_PROBE_S, "a probe took %.2f s" % prober.slowest)
    report += restart_cost(program, root, daemon)
    return report


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    hand = daemonscript.take_flag(argv, "--by-hand")
    program = argv[argv.index("--daemon") + 1] if "--daemon" in argv else None
    daemonscript.small_asan_quarantine()

    def prepare(root):
        videos = root / "videos"
        work = root / "work"
        work.mkdir()
        hostile_shapes.main([str(videos)] + SHAPES + [EPISODE])
        for name in (GONE_COPY, STOP_COPY):
            os.link(videos / "falling-cues.mkv", videos / name)
        daemonscript.av_clip(work / ORDINARY, 10)
        for number in range(ORDINARY_COPIES):
            for kind in ("info", "play"):
                (videos / ("ordinary%d-%s.mp4" % (number, kind))).write_bytes(
                    (work / ORDINARY).read_bytes())

    def scenario(daemon, root):
        plumedaemon.share_folder(daemon.folder, "Videos", "video", root / "videos")
        process = daemonscript.DaemonProcess(daemon.process.pid)
        if hand:
            return "; ".join(by_hand(program, root, daemon, process))
        report = eight_at_once(daemon)
        report += vetted_before_restart(daemon)
        report += shapes_refused(daemon, process)
        report += client_gone(daemon)
        report += stopped_under_vetting(daemon)
        report += restarted(program, root)
        return "; ".join(report)

    return daemonscript.main("daemon-hostile-shapes", __doc__, argv, "plume-hostile-shapes-",
                             prepare, scenario)


if __name__ == "__main__":
    sys.exit(main())
