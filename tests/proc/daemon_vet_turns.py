#!/usr/bin/env python3
"""Vettings take turns by owner in a running PlumeDaemon, and no ordinary client is turned
away. An app's grid of a new folder (new clips and songs) asked 6 and 16 at once from one
address, and four "info-items" pages at once, is answered whole. Files slow to vet (a Matroska
of a million cue points, which takes the vetting child its whole CPU bound, under many names):
asked from eight addresses at once, a new file from another address is answered while every
one of them still waits (a vetting that works long gives its place to one that has not run);
asked by one account, eight requests for three of them and four more files, they all wait in
her line while Bob's new file, "GET /" and a file vetted before are answered from the same
address. When her clients leave (clients that do not send their request again), their
children end, beside busy loops on every processor too, and nothing of hers stays counted.

    python3 daemon_vet_turns.py --daemon PATH [--by-hand]

--by-hand is the measurement against a Release build: a grid of 120 new files asked 6 and 16
at once and four pages of 30 at once; a new file behind 40 names from 40 addresses and behind
40 names of one account; and the loads of many accounts with probes meanwhile. It prints how
long each took and how many requests were refused.

Exit 0 on success, 1 on failure.
"""

import os
import queue
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import daemon_hostile_media as hostile  # noqa: E402
import daemonscript  # noqa: E402
import hostile_shapes  # noqa: E402
import plumeclient  # noqa: E402
import plumedaemon  # noqa: E402
from daemonscript import expect, expect_ok  # noqa: E402

PATH_INFO = "/proc/info"
SLOW = "falling-cues.mkv"
KNOWN = "known.mp4"
PASSWORD = "secret"
# Alice's requests that wait: eight for three files, and four files more, each once.
ALICE_WAITING = (["slow00.mkv"] * 3 + ["slow01.mkv"] * 3 + ["slow02.mkv"] * 2
                 + ["slow%02d.mkv" % number for number in range(3, 7)])
ALICE_FILES = 7
# Addresses that each ask for a slow name, ahead of a newcomer from another address.
SLOW_ADDRESSES = ["127.0.0.%d" % number for number in range(10, 18)]
NEWCOMER = "127.0.0.2"
# The grids: new files asked so many at once, and "info-items" pages sent at once.
GRID_SMALL = (12, 6)
GRID_LARGE = (32, 16)
PAGES = (4, 8)
# An answer beside the waits: room for a sanitizer build on a busy machine, far below the time
# the slow files take the child (its whole 10 s of CPU each, and again after giving way).
AT_ONCE_S = 60.0
# Until a vetting child appears, and until a left client's child ends.
CHILD_S = 120.0
GONE_S = 30.0
# The run by hand, on a Release build: a probe that needs no vetting answered within this; one
# that needs a new file vetted while slow files of others hold the children's places.
PROBE_BY_HAND_S = 3.0
BEHIND_ADDRESSES_S = 30.0
BEHIND_ONE_OWNER_S = 5.0
# What the run by hand found past its bounds, said at its end.
OVER = []


def create_account(data_folder, name):
    control = str(Path(data_folder) / "run" / "control")
    address = "unix:path=" + plumedaemon.dbus_address_value(control)
    code, out, err = plumedaemon.tool([
        "dbus-send", "--peer=" + address, "--print-reply", "/users",
        "taro.UserRegistry.createUser", "string:" + name, "string:" + PASSWORD,
        "string:vetting turns"], timeout=30)
    expect(code == 0 and b"boolean true" in out,
           "createUser %s over D-Bus: %r %r" % (name, out, err.decode(errors="replace")))


def logged_in(daemon, user="", source=None):
    client = plumeclient.PlumeClient(daemon.port, plumeclient.load_config_key(), timeout=600,
                                     source=source)
    expect_ok(client.hello(), "hello")
    expect_ok(client.login(user, PASSWORD if user else ""), "login as %r" % user)
    return client


def ask_info(client, path, extra=None):
    """One "info" on the client's connection: (status, reply map or None, Retry-After)."""
    body = {"action": "info", "session": client.session, "path": path}
    body.update(extra or {})
    reply = client.post(PATH_INFO, plumeclient.encode_json(body),
                        {"Content-Type": "application/json"})
    try:
        answer = plumeclient.decode_json(reply.body)
    except ValueError:
        answer = None
    return reply.status, answer, reply.header("Retry-After")


def expect_info(answer, what):
    status, reply, _ = answer
    expect(status == 200 and isinstance(reply, dict) and not reply.get("error")
           and reply.get("duration"), "%s: got %s %r" % (what, status, reply))


def get_index(port, source=None):
    """Seconds "GET /" took, from `source` when given."""
    started = time.monotonic()
    connection = plumeclient.http.client.HTTPConnection(
        "127.0.0.1", port, timeout=600, source_address=(source, 0) if source else None)
    try:
        connection.request("GET", "/")
        answer = connection.getresponse()
        answer.read()
        expect(answer.status == 200, "GET / answered %d" % answer.status)
    finally:
        connection.close()
    return time.monotonic() - started


class Asker(threading.Thread):
    """One request of its own client, on a thread; keeps its answer or what went wrong."""

    def __init__(self, daemon, user, path, source=None):
        super().__init__(daemon=True)
        self.client = logged_in(daemon, user, source)
        # The request goes on a connection of its own: a request that finds its reused
        # connection cut is sent again by the client, and would keep waiting for the vetting
        # as a new one after leave().
        self.client.close()
        self.path = path
        self.answer = None
        self.failure = None
        self.took = None

    def run(self):
        started = time.monotonic()
        try:
            self.answer = ask_info(self.client, self.path)
        except Exception as error:  # noqa: BLE001 - kept for the report; closed clients too
            self.failure = error
        self.took = time.monotonic() - started

    def done(self):
        return not self.is_alive()

    def leave(self):
        connection = self.client._connection
        if connection is not None and connection.sock is not None:
            try:
                connection.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.client.close()


def wait_children(daemon, count):
    return daemonscript.wait_for(lambda: hostile.vetting_children(daemon.process.pid),
                                 lambda children: len(children) >= count, CHILD_S,
                                 "%d vetting children" % count)


class BusyLoops:
    """A busy loop on every processor, for as long as the block lasts."""

    def __enter__(self):
        self.loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"])
                      for _ in range(os.cpu_count() or 2)]
        return self

    def __exit__(self, *exc):
        for loop in self.loops:
            loop.kill()
        for loop in self.loops:
            loop.wait()
        return False


def grid(daemon, user, names, at_once, source=None):
    """An app's grid: "info" of every name, `at_once` requests at a time, each worker on a
    connection of its own. Returns (seconds, [(name, status, reply) not answered])."""
    waiting = queue.Queue()
    for name in names:
        waiting.put(name)
    failed = []
    lock = threading.Lock()

    def worker():
        with logged_in(daemon, user, source) as client:
            while True:
                try:
                    name = waiting.get_nowait()
                except queue.Empty:
                    return
                try:
                    status, reply, _ = ask_info(client, "/Videos/" + name)
                except Exception as error:  # noqa: BLE001 - reported below
                    status, reply = None, repr(error)
                if status != 200 or not isinstance(reply, dict) or reply.get("error") \
                        or not reply.get("duration"):
                    with lock:
                        failed.append((name, status, reply))

    started = time.monotonic()
    workers = [threading.Thread(target=worker, daemon=True) for _ in range(at_once)]
    for thread in workers:
        thread.start()
    for thread in workers:
        thread.join(1800)
    return time.monotonic() - started, failed


def pages(daemon, user, names, size, source=None):
    """"info-items" pages of `size` names, all sent at once, each on a connection of its own.
    Returns (seconds, [what went wrong])."""
    chunks = [names[start:start + size] for start in range(0, len(names), size)]
    failed = []
    lock = threading.Lock()

    def page(chunk):
        with logged_in(daemon, user, source) as client:
            body = {"action": "info-items", "session": client.session, "include-errors": True,
                    "path-list": ["/Videos/" + name for name in chunk]}
            reply = client.post(PATH_INFO, plumeclient.encode_json(body),
                                {"Content-Type": "application/json"})
            try:
                answer = plumeclient.decode_json(reply.body)
            except ValueError:
                answer = None
            items = answer.get("items") if isinstance(answer, dict) else None
            bad = [] if reply.status == 200 and isinstance(items, list) \
                and len(items) == len(chunk) else ["a page: %s %r" % (reply.status, answer)]
            for item in items or []:
                if item.get("error") or not item.get("duration"):
                    bad.append(item)
            with lock:
                failed.extend(bad)

    started = time.monotonic()
    threads = [threading.Thread(target=page, args=(chunk,), daemon=True) for chunk in chunks]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(1800)
    return time.monotonic() - started, failed


def grid_names(prefix, count):
    """Half clips, half songs."""
    return ["%s%02d.%s" % (prefix, number, "mp4" if number % 2 == 0 else "m4a")
            for number in range(count)]


def whole_grids(daemon, user, small, large, paged, source=None):
    report = []
    for label, (count, at_once) in (("small", small), ("large", large)):
        took, failed = grid(daemon, user, grid_names("grid-%s" % label, count), at_once, source)
        expect(not failed, "a grid of %d new files asked %d at once: %d not answered, first %r"
               % (count, at_once, len(failed), failed[:3]))
        report.append("%d new files asked %d at once all answered in %.1f s"
                      % (count, at_once, took))
    count, size = paged
    took, failed = pages(daemon, user, grid_names("grid-page", count * size), size, source)
    expect(not failed, "%d info-items pages of %d at once: %d entries not answered, first %r"
           % (count, size, len(failed), failed[:3]))
    report.append("%d info-items pages of %d sent at once all answered in %.1f s"
                  % (count, size, took))
    return report


def behind_addresses(daemon, addresses, newcomer, name_of):
    """Slow names from many addresses, then a new ordinary file from another: answered while
    each of them still waits. Returns (seconds the new file took, askers) with the askers
    gone."""
    askers = [Asker(daemon, "", "/Videos/" + name_of(index), source)
              for index, source in enumerate(addresses)]
    try:
        for asker in askers:
            asker.start()
        wait_children(daemon, 1)
        with logged_in(daemon, "", newcomer) as client:
            started = time.monotonic()
            expect_info(ask_info(client, "/Videos/fresh-newcomer.mp4"),
                        "the newcomer's new file")
            took = time.monotonic() - started
        answered = [asker.answer for asker in askers if asker.done()]
        expect(not answered, "the newcomer was answered only after %d of the %d slow names: %r"
               % (len(answered), len(askers), answered[:3]))
        return took
    finally:
        for asker in askers:
            asker.leave()
        for asker in askers:
            asker.join(GONE_S)
        hostile.wait_gone(hostile.vetting_children(daemon.process.pid), GONE_S)


def turns(daemon, root):
    report = []
    took = behind_addresses(daemon, SLOW_ADDRESSES, NEWCOMER,
                            lambda index: "slow%02d.mkv" % (10 + index))
    report.append("a new file from another address answered in %.2f s while %d addresses' "
                  "slow names all waited" % (took, len(SLOW_ADDRESSES)))
    for name in ["alice", "bob"]:
        create_account(daemon.folder, name)

    with logged_in(daemon, "bob") as bob:
        started = time.monotonic()
        expect_info(ask_info(bob, "/Videos/" + KNOWN), "Bob's first file")
        report.append("a new ordinary file vetted and answered in %.2f s"
                      % (time.monotonic() - started))
    report += whole_grids(daemon, "bob", GRID_SMALL, GRID_LARGE, PAGES)

    waiting = [Asker(daemon, "alice", "/Videos/" + name) for name in ALICE_WAITING]
    try:
        for asker in waiting:
            asker.start()
        wait_children(daemon, 1)

        # Others meanwhile, from the same address: a new file, the index, a vetted file.
        with logged_in(daemon, "bob") as bob:
            started = time.monotonic()
            expect_info(ask_info(bob, "/Videos/fresh.mp4"), "Bob's new file")
            fresh = time.monotonic() - started
            index = get_index(daemon.port)
            started = time.monotonic()
            expect_info(ask_info(bob, "/Videos/" + KNOWN, {"image-width": 160,
                                                           "image-height": 120}),
                        "Bob's vetted file")
            known = time.monotonic() - started
        # None of hers was answered, nor turned away: they all wait in her line.
        answered = [asker.answer for asker in waiting if asker.done()]
        expect(not answered, "Bob was answered only after %d of alice's requests: %r"
               % (len(answered), answered[:3]))
        slowest = max(fresh, index, known)
        expect(slowest < AT_ONCE_S, "beside alice's vettings Bob waited %.1f s" % slowest)
        report.append("beside alice's %d waiting requests of %d files: Bob's new file %.2f s, "
                      "GET / %.2f s, a vetted file %.2f s"
                      % (len(waiting), ALICE_FILES, fresh, index, known))
        children = hostile.vetting_children(daemon.process.pid)
        expect(children, "alice's vettings run no child")
    except BaseException:
        for asker in waiting:
            asker.leave()
        raise
    # She leaves while every processor is busy: her children end all the same.
    with BusyLoops():
        for asker in waiting:
            asker.leave()
        gone = hostile.wait_gone(children, GONE_S)
        for asker in waiting:
            asker.join(GONE_S)
    expect(gone is not None, "alice's vetting children outlived her clients by %g s" % GONE_S)
    expect(not any(asker.is_alive() for asker in waiting), "a request of alice's still waits")

    # Nothing of hers stays counted: a new file is let in, and its child started.
    late = Asker(daemon, "alice", "/Videos/slow07.mkv")
    late.start()
    try:
        children = wait_children(daemon, 1)
        expect(not late.done(), "alice's next file was answered at once: %r" % (late.answer,))
    finally:
        late.leave()
    expect(hostile.wait_gone(children, GONE_S) is not None, "the last child outlived its client")
    report.append("her clients gone beside busy loops, their children ended within %.2f s and "
                  "her next file was let in" % gone)
    return report


# --- By hand ---------------------------------------------------------------------------------

# The accounts' devices: one address holds at most 32 connections.
DEVICES = ["127.0.0.%d" % number for number in range(60, 68)]


def crowd(daemon, users, names, sources=DEVICES):
    """Askers of `names`, the i-th as users[i % len(users)] from sources[i % ...]."""
    askers = []
    for index, name in enumerate(names):
        source = sources[index % len(sources)] if sources else None
        askers.append(Asker(daemon, users[index % len(users)], "/Videos/" + name, source))
    for asker in askers:
        asker.start()
    return askers


def threads_of(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def measure(daemon, label, askers, probes):
    """Runs `probes` (label -> callable returning seconds) once the crowd's children run; the
    crowd then leaves."""
    report = []
    failures = []
    try:
        wait_children(daemon, 1)
        most = threads_of(daemon.process.pid)
        for name, probe, bound in probes:
            took = probe()
            most = max(most, threads_of(daemon.process.pid))
            report.append("%s %.2f s" % (name, took))
            if bound is not None and took >= bound:
                failures.append("%s: %s took %.2f s" % (label, name, took))
        refused = sum(1 for asker in askers if asker.done() and asker.answer
                      and (asker.answer[0] != 200 or (asker.answer[1] or {}).get("error")))
        report.append("%d of %d answered before the probes' end with an error, threads at "
                      "most %d" % (refused, len(askers), most))
    finally:
        for asker in askers:
            asker.leave()
        for asker in askers:
            asker.join(GONE_S)
    hostile.wait_gone(hostile.vetting_children(daemon.process.pid), GONE_S)
    said = "%s: %s (load %.1f)" % (label, ", ".join(report), os.getloadavg()[0])
    # Each load's figures as they come; a bound passed fails the run at its end.
    print(said, flush=True)
    OVER.extend(failures)
    return said


def timed(call):
    started = time.monotonic()
    call()
    return time.monotonic() - started


def by_hand(daemon, root):
    # The file vetted before the loads.
    with logged_in(daemon, "bob") as bob:
        expect_info(ask_info(bob, "/Videos/" + KNOWN), "Bob's first file")
    report = whole_grids(daemon, "bob", (120, 6), (120, 16), (4, 30))
    for said in report:
        print(said, flush=True)
    names = ["slow%02d.mkv" % number for number in range(70)]
    fresh = iter("fresh%02d.mp4" % number for number in range(40))

    def new_file():
        with logged_in(daemon, "bob") as bob:
            return timed(lambda: expect_info(ask_info(bob, "/Videos/" + next(fresh)),
                                             "a new file"))

    def vetted_file():
        with logged_in(daemon, "bob") as bob:
            return timed(lambda: expect_info(
                ask_info(bob, "/Videos/" + KNOWN, {"image-width": 160, "image-height": 120}),
                "a vetted file"))

    def play():
        with logged_in(daemon, "bob") as bob:
            return timed(lambda: expect(hostile.play(bob, "/Videos/" + next(fresh), True),
                                        "a new file did not play"))

    def hello(source=None):
        def run():
            with plumeclient.PlumeClient(daemon.port, plumeclient.load_config_key(),
                                         timeout=600, source=source) as client:
                expect_ok(client.hello(), "a new client's hello")
        return timed(run)

    report.append(measure(daemon, "40 names, one account", crowd(daemon, ["alice"], names[:40]),
                          [("another account's new file", new_file, BEHIND_ONE_OWNER_S)]))
    report.append(measure(daemon, "48 names, four accounts",
                          crowd(daemon, ["alice", "carol", "dave", "erin"], names[:48]),
                          [("another account's play", play, BEHIND_ADDRESSES_S)]))
    report.append(measure(daemon, "70 names, seven accounts",
                          crowd(daemon, ["alice", "carol", "dave", "erin", "frank", "grace",
                                         "heidi"], names),
                          [("GET /", lambda: get_index(daemon.port), PROBE_BY_HAND_S),
                           ("a vetted file", vetted_file, PROBE_BY_HAND_S),
                           ("hello", hello, PROBE_BY_HAND_S),
                           ("a new file", new_file, BEHIND_ADDRESSES_S)]))
    return report


def many_addresses(program, root):
    """An open server (no accounts): a new file behind 40 names from 40 addresses."""
    daemon = plumedaemon.start(program, str(root / "open"))
    try:
        plumedaemon.share_folder(daemon.folder, "Videos", "video", root / "videos")
        sources = ["127.0.0.%d" % number for number in range(10, 50)]
        took = behind_addresses(daemon, sources, "127.0.0.2",
                                lambda index: "slow%02d.mkv" % index)
        said = "a new file behind 40 names from 40 addresses: %.2f s (load %.1f)" % (
            took, os.getloadavg()[0])
        print(said, flush=True)
        if took >= BEHIND_ADDRESSES_S:
            OVER.append(said)
        return [said]
    finally:
        daemon.stop()


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    hand = daemonscript.take_flag(argv, "--by-hand")
    program = argv[argv.index("--daemon") + 1] if "--daemon" in argv else None

    def prepare(root):
        videos = root / "videos"
        work = root / "work"
        work.mkdir()
        hostile_shapes.main([str(videos), SLOW])
        for number in range(70 if hand else 20):
            os.link(videos / SLOW, videos / ("slow%02d.mkv" % number))
        daemonscript.av_clip(work / "clip.mp4", 4)
        daemonscript.ffmpeg(["-f", "lavfi", "-i",
                             "sine=frequency=440:sample_rate=44100:duration=4",
                             "-c:a", "aac", "-b:a", "64k"], work / "song.m4a", "the song")
        names = [KNOWN, "fresh.mp4", "fresh-newcomer.mp4"] + [
            "fresh%02d.mp4" % n for n in range(80 if hand else 0)]
        small, large, paged = ((120, 6), (120, 16), (4, 30)) if hand else (
            GRID_SMALL, GRID_LARGE, PAGES)
        names += grid_names("grid-small", small[0]) + grid_names("grid-large", large[0]) \
            + grid_names("grid-page", paged[0] * paged[1])
        for name in names:
            source = work / ("song.m4a" if name.endswith(".m4a") else "clip.mp4")
            (videos / name).write_bytes(source.read_bytes())

    def scenario(daemon, root):
        plumedaemon.share_folder(daemon.folder, "Videos", "video", root / "videos")
        if hand:
            report = many_addresses(program, root)
            for name in ["alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"]:
                create_account(daemon.folder, name)
            report += by_hand(daemon, root)
            expect(not OVER, "past their bounds: " + "; ".join(OVER))
            return "; ".join(report)
        return "; ".join(turns(daemon, root))

    return daemonscript.main("daemon-vet-turns", __doc__, argv, "plume-vet-turns-",
                             prepare, scenario)


if __name__ == "__main__":
    sys.exit(main())
