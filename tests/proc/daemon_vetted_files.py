#!/usr/bin/env python3
"""How a running PlumeDaemon vets the local media files it opens, as a client meets it:

- a FIFO, a socket and a device named like media in the shares, a link to a device, a cover
  picture and a subtitle file that are links to a FIFO: every "info", play and picture request
  of them is answered at once, by eight clients at once, with an error (the files beside an
  ordinary song or video are passed over), nothing is opened, and another address is answered
  meanwhile;
- the daemon holds well over the vetting child's memory bound (a test build's allocation), and a
  new ordinary file passes: the child is measured for its own memory, not the daemon's copy;
- the metadata database of the previous version, whose verdicts lack the file's device, inode
  and change time and measured the daemon's memory: it opens, its information and playback
  progress stay, and the file it refused is vetted again and passes;
- a file that passed, replaced by other bytes of its size with its time of modification put
  back (renamed over it, or written again in place): vetted again, and refused.

    python3 daemon_vetted_files.py --daemon PATH

Exit 0 on success, 1 on failure.
"""

import os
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
import plumeclient  # noqa: E402
import plumedaemon  # noqa: E402
from daemonscript import expect  # noqa: E402

PATH_INFO = "/proc/info"
PATH_VIDEO = "/proc/video"
PATH_AUDIO = "/proc/audio"
PATH_IMAGE = "/proc/image"
PROBE_SOURCE = hostile.PROBE_SOURCE

# What the daemon holds besides its own (PLUME_TEST_BALLAST_MB): well past what a vetting child
# may hold and pass, sanitized (896 MiB) or not (384 MiB).
BALLAST_MB = 1100
BALLAST_VARIABLE = "PLUME_TEST_BALLAST_MB"
# An ordinary clip, and its copies, each new to the daemon.
CLIP = "clip.mp4"
NEW = "new.mp4"
KNOWN = "known.mp4"
OLD_REFUSED = "old-refused.mp4"
REPLACED = {"renamed over": "replaced-renamed.mp4", "written again": "replaced-rewritten.mp4"}
FILM = "film.mp4"
SONG = "song.mp3"
# An "info" request that asks for a picture of its own size: never answered from the cached
# information (kept by size and time of modification), so the file is opened each time.
OPENING_INFO = {"image-width": 160, "image-height": 120}
# The refusal the previous version stored for OLD_REFUSED, measured on its own memory.
OLD_REASON = "its opening took 622 MiB, past 384 MiB"
# (share path, request) of what is no regular file, and the error each is answered with: the
# vetting refuses what it is asked of; a video's play and a picture look at the file first; a
# link out of the share does not resolve.
NOT_REGULAR = [
    ("/Videos/fifo.mp4", "info", "err.media"),
    ("/Videos/socket.mp4", "info", "err.media"),
    ("/Videos/device.mp4", "info", "err.media"),
    ("/Videos/device-link.mp4", "info", "err.path"),
    ("/Videos/fifo.mp4", "video", "err.path"),
    ("/Music/fifo.mp3", "info", "err.media"),
    ("/Music/fifo.mp3", "audio", "err.media"),
    ("/Pictures/fifo.jpg", "image", "err.media"),
]
# What the daemon's log says of each kind.
KIND_LOGGED = {
    "fifo.mp4": "it is a FIFO, not a regular file",
    "socket.mp4": "it is a socket, not a regular file",
    "device.mp4": "it is a character device, not a regular file",
    "fifo.mp3": "it is a FIFO, not a regular file",
}
CLIENTS = 8
ROUNDS = 3
# An answer that opens nothing comes at once; a sanitizer build on a machine running the whole
# suite needs room. Opened, a FIFO's answer would never come.
AT_ONCE_S = 20.0
PROBE_BOUND_S = 20.0
CLIENT_TIMEOUT_S = 120


def client(daemon, source=None):
    made = plumeclient.PlumeClient(daemon.port, plumeclient.load_config_key(),
                                   timeout=CLIENT_TIMEOUT_S, source=source)
    daemonscript.expect_ok(made.hello(), "hello")
    daemonscript.expect_ok(made.login("", "", {"screen-width": 1280, "screen-height": 720}),
                           "login")
    return made


def ask(made, path, request):
    """One request of `path`; its error, None when answered without one. "opening info" asks
    for a picture of its own size, never answered from the cached information."""
    if request == "info":
        reply = made.session_command(PATH_INFO, "info", {"path": path})
    elif request == "opening info":
        reply = made.session_command(PATH_INFO, "info", dict(OPENING_INFO, path=path))
    elif request == "video":
        reply = made.session_command(PATH_VIDEO, "play", {"path": path, "protocol": "httplive"})
        if not reply.get("error"):
            made.session_command(PATH_VIDEO, "close", {"path": path, "async": False})
    elif request == "audio":
        reply = made.session_command(PATH_AUDIO, "play", {"path": path, "bandwidth": 64000})
    else:
        reply = made.session_command(PATH_IMAGE, "play", {"path": path})
    expect(isinstance(reply, dict), "%s %s: no answer" % (request, path))
    return reply.get("error")


def output(daemon):
    daemon.output.flush()
    return daemon.output_path.read_text(encoding="utf-8", errors="replace")


def verdict_rows(daemon, name):
    with closing(sqlite3.connect(str(daemon.folder / "metadata.db"), timeout=30)) as database:
        return database.execute(
            "select passed, reason, device, inode, changed from verdict where file = ?",
            (name,)).fetchall()


def not_regular_answered_at_once(daemon):
    """Eight clients ask for every file that is no regular file, three times each, with probes
    from another address; every answer comes at once with its error."""
    prober = hostile.Prober(daemon)
    prober.start()
    slowest = [0.0]
    lock = threading.Lock()

    def one_client(_):
        wrong = []
        with closing(client(daemon)) as made:
            for _ in range(ROUNDS):
                for path, request, error in NOT_REGULAR:
                    started = time.monotonic()
                    got = ask(made, path, request)
                    took = time.monotonic() - started
                    with lock:
                        slowest[0] = max(slowest[0], took)
                    if got != error:
                        wrong.append("%s %s: %r, not %r" % (request, path, got, error))
                # The files beside them that are links to a FIFO are passed over.
                for path in ("/Videos/" + FILM, "/Music/" + SONG):
                    got = ask(made, path, "info")
                    if got:
                        wrong.append("info %s: %r" % (path, got))
        return wrong

    try:
        with ThreadPoolExecutor(max_workers=CLIENTS) as pool:
            wrong = sum(pool.map(one_client, range(CLIENTS)), [])
        # Another address, while and after: the index page and a vetted file's information.
        with closing(client(daemon, PROBE_SOURCE)) as other:
            started = time.monotonic()
            index = other.post("/", method="GET")
            expect(index.status == 200, "GET / answered %d" % index.status)
            expect(ask(other, "/Videos/" + KNOWN, "info") is None, "%s was refused" % KNOWN)
            other_took = time.monotonic() - started
    finally:
        prober.stop()
    expect(not wrong, "answers: %s" % "; ".join(wrong[:8]))
    expect(prober.failure is None, "a probe failed: %s" % prober.failure)
    expect(prober.count > 0, "no probe was answered")
    expect(slowest[0] < AT_ONCE_S, "an answer took %.1f s" % slowest[0])
    expect(prober.slowest < PROBE_BOUND_S, "a probe took %.1f s" % prober.slowest)
    said = output(daemon)
    for name, kind in KIND_LOGGED.items():
        expect(kind in said and name in said, "%s: '%s' not logged: %s" % (name, kind, said[-800:]))
    return ["%d requests of files that are no regular file from %d clients, slowest %.2f s; "
            "%d probes, slowest %.2f s; GET / and a known file from another address %.2f s"
            % (CLIENTS * ROUNDS * len(NOT_REGULAR), CLIENTS, slowest[0], prober.count,
               prober.slowest, other_took)]


def new_file_beside_a_large_daemon(daemon):
    """The daemon holds well past the child's bound; a new ordinary file passes."""
    process = daemonscript.DaemonProcess(daemon.process.pid)
    resident = process.resident()
    expect(resident > BALLAST_MB, "the daemon holds only %.0f MB" % resident)
    with closing(client(daemon)) as made:
        expect(ask(made, "/Videos/" + NEW, "info") is None,
               "%s was refused beside a daemon of %.0f MB: %s"
               % (NEW, resident, output(daemon)[-800:]))
        expect(ask(made, "/Videos/" + KNOWN, "info") is None, "%s was refused" % KNOWN)
    rows = verdict_rows(daemon, NEW)
    expect(rows and rows[0][0] == 1, "the verdict kept on %s: %s" % (NEW, rows))
    return ["a new file passed beside a daemon of %.0f MB" % resident]


def old_database_vetted_again(daemon):
    """The previous version's refusal is no verdict: the file is vetted again and passes; the
    database's information and progress are as they were."""
    with closing(client(daemon)) as made:
        expect(ask(made, "/Videos/" + OLD_REFUSED, "info") is None,
               "%s, refused by the previous version, was refused: %s"
               % (OLD_REFUSED, output(daemon)[-800:]))
    rows = verdict_rows(daemon, OLD_REFUSED)
    expect(len(rows) == 1 and rows[0][0] == 1 and None not in rows[0][2:],
           "the verdict on %s: %s" % (OLD_REFUSED, rows))
    with closing(sqlite3.connect(str(daemon.folder / "metadata.db"), timeout=30)) as database:
        info = database.execute("select title from info where file = 'other.mp4'").fetchall()
        recent = database.execute(
            "select progress from recent where user = 'bob' and file = 'other.mp4'").fetchall()
    expect(info == [("Other",)] and recent == [(40.0,)],
           "the previous version's rows: %s, %s" % (info, recent))
    return ["the previous version's refusal vetted again and passed, its other rows kept"]


def replace_keeping_time(path, in_place):
    before = path.stat()
    garbage = b"x" * before.st_size
    if in_place:
        path.write_bytes(garbage)
    else:
        fresh = path.with_name(path.name + ".new")
        fresh.write_bytes(garbage)
        os.replace(fresh, path)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    after = path.stat()
    expect(after.st_size == before.st_size and after.st_mtime_ns == before.st_mtime_ns,
           "%s: size and time not put back" % path)


def replaced_files_vetted_again(daemon, root):
    """A file that passed, replaced with its size and time put back, is vetted again."""
    report = []
    with closing(client(daemon)) as made:
        for how, name in REPLACED.items():
            expect(ask(made, "/Videos/" + name, "opening info") is None, "%s was refused" % name)
            start = len(output(daemon))
            replace_keeping_time(root / "videos" / name, how == "written again")
            expect(ask(made, "/Videos/" + name, "opening info") == "err.media",
                   "%s, %s, was not refused" % (name, how))
            said = output(daemon)[start:]
            expect("%s' refused: " % name in said,
                   "%s, %s, was opened without a vetting: %s" % (name, how, said[-800:]))
            report.append("%s: vetted again and refused" % how)
    return report


def make_socket(path):
    with closing(socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)) as bound:
        bound.bind(str(path))


def old_database(folder, videos):
    """The metadata database as the previous version left it: its verdicts without the file's
    identity, a refusal measured on the daemon's memory among them."""
    folder.mkdir(parents=True, exist_ok=True)
    refused = videos / OLD_REFUSED
    stat = refused.stat()
    with closing(sqlite3.connect(str(folder / "metadata.db"))) as database:
        database.executescript(
            "create table info (dir text, file text, title text, artist text, album text, "
            "duration real, width integer, height integer, size integer, modified integer, "
            "image blob, primary key (dir, file) ); create table recent (user text, dir text, "
            "file text, progress real, updated integer, primary key (user, dir, file) ); "
            "create table verdict (dir text, file text, size integer, modified integer, "
            "passed integer, reason text, primary key (dir, file) );")
        database.execute("insert into info values ('/Videos/', 'other.mp4', 'Other', '', '', "
                         "60, 320, 240, 1000, 1600000000000, x'ff')")
        database.execute("insert into recent values ('bob', '/Videos/', 'other.mp4', 40, "
                         "1600000000000)")
        database.execute("insert into verdict values (?, ?, ?, ?, 0, ?)",
                         (str(videos) + "/", OLD_REFUSED, stat.st_size,
                          stat.st_mtime_ns // 1000000, OLD_REASON))
        database.commit()


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    os.environ[BALLAST_VARIABLE] = str(BALLAST_MB)

    def prepare(root):
        videos, music, pictures, work = (root / name for name in
                                         ("videos", "music", "pictures", "work"))
        for folder in (videos, music, pictures, work):
            folder.mkdir()
        daemonscript.av_clip(work / CLIP, 4)
        clip = (work / CLIP).read_bytes()
        for name in [NEW, KNOWN, OLD_REFUSED, FILM] + list(REPLACED.values()):
            (videos / name).write_bytes(clip)
        daemonscript.ffmpeg(["-f", "lavfi", "-i", "sine=frequency=440:duration=5",
                             "-c:a", "libmp3lame"], music / SONG)
        os.mkfifo(videos / "fifo.mp4")
        make_socket(videos / "socket.mp4")
        # A device node in a share: what a system's own folder shared by mistake holds.
        os.mknod(videos / "device.mp4", 0o644 | 0o020000, os.makedev(1, 5))
        os.symlink("/dev/zero", videos / "device-link.mp4")
        os.mkfifo(videos / "subtitle-pipe")
        os.symlink("subtitle-pipe", videos / "film.smi")
        os.mkfifo(music / "fifo.mp3")
        os.mkfifo(music / "cover-pipe")
        os.symlink("cover-pipe", music / "folder.jpg")
        os.mkfifo(pictures / "fifo.jpg")
        old_database(plumedaemon.data_folder(root), videos)

    def scenario(daemon, root):
        plumedaemon.share_folder(daemon.folder, "Videos", "video", root / "videos")
        plumedaemon.share_folder(daemon.folder, "Music", "audio", root / "music")
        plumedaemon.share_folder(daemon.folder, "Pictures", "image", root / "pictures")
        report = new_file_beside_a_large_daemon(daemon)
        report += old_database_vetted_again(daemon)
        report += not_regular_answered_at_once(daemon)
        report += replaced_files_vetted_again(daemon, root)
        return "; ".join(report)

    return daemonscript.main("daemon-vetted-files", __doc__, argv, "plume-vetted-files-",
                             prepare, scenario)


if __name__ == "__main__":
    sys.exit(main())
