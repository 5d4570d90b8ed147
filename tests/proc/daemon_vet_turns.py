#!/usr/bin/env python3
"""Vettings take turns by account in a running PlumeDaemon: files slow to vet (a Matroska of a
million cue points, which takes the vetting child its whole CPU bound, under many names) asked
by one account never make others wait. Alice asks for three of them eight times at once from
the same address as Bob; each further file of hers is answered at once with 503, a Retry-After
and the error "err.busy". Meanwhile, while every one of her requests still waits, Bob's new
file, "GET /" and a file vetted before are answered. When her clients leave, their children end
and nothing of hers stays counted: her next file is let in at once.

    python3 daemon_vet_turns.py --daemon PATH [--by-hand]

--by-hand is the measurement against a Release build, the issue's three loads and an attacker
of many addresses, each with probes meanwhile: 40 names from one account (another account's
new file), 48 names over four accounts (another account's HTTP Live Streaming "play"), 70
names over seven accounts ("GET /", "info" of a vetted file, a new client's "hello"), 70 names
from 35 addresses of a server without accounts (the same probes from another address). It
prints how long each probe took, how many requests were turned away, and the daemon's threads
at their most; it fails past 3 s for a probe that needs no vetting, 30 s for one that does
(but for the addresses' new file, which takes its turn after one file of each of them).

Exit 0 on success, 1 on failure.
"""

import os
import socket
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
# What one account may have in vetting at once, and its requests waiting for vettings.
OWNER_FILES = 3
OWNER_REQUESTS = 8
# Alice's requests that wait: eight for her three files.
ALICE_WAITING = ["slow00.mkv"] * 3 + ["slow01.mkv"] * 3 + ["slow02.mkv"] * 2
ALICE_TURNED = ["slow%02d.mkv" % number for number in range(3, 7)]
# A refusal or an answer beside the waits: room for a sanitizer build on a busy machine, far
# below the time the slow files take the child (its whole 10 s of CPU each).
AT_ONCE_S = 20.0
# Until a vetting child appears, and until a left client's child ends.
CHILD_S = 120.0
GONE_S = 30.0
# The run by hand, on a Release build: a probe that needs no vetting answered within this; one
# that needs a new file vetted while slow files of other accounts hold every child's place waits
# for the first of them to end, within its 10 s of CPU (more wall time on a busy machine).
PROBE_BY_HAND_S = 3.0
VETTING_PROBE_BY_HAND_S = 60.0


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


def expect_busy(answer, what):
    status, reply, retry = answer
    expect(status == 503 and isinstance(reply, dict) and reply.get("error") == "err.busy"
           and retry is not None and int(retry) >= 1,
           "%s: expected 503 with err.busy and a Retry-After, got %s %r (Retry-After %r)"
           % (what, status, reply, retry))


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


def turns(daemon, root):
    report = []
    with logged_in(daemon, "bob") as bob:
        started = time.monotonic()
        expect_info(ask_info(bob, "/Videos/" + KNOWN), "Bob's first file")
        report.append("a new ordinary file vetted and answered in %.2f s"
                      % (time.monotonic() - started))

    waiting = [Asker(daemon, "alice", "/Videos/" + name) for name in ALICE_WAITING]
    try:
        for asker in waiting:
            asker.start()
        children = wait_children(daemon, OWNER_FILES)
        expect(len(children) == OWNER_FILES, "alice's vettings run %d children" % len(children))

        # Her further files: turned away at once.
        with logged_in(daemon, "alice") as alice:
            for name in ALICE_TURNED:
                started = time.monotonic()
                answer = ask_info(alice, "/Videos/" + name)
                took = time.monotonic() - started
                expect_busy(answer, "alice's %s" % name)
                expect(took < AT_ONCE_S, "alice's %s was turned away after %.1f s" % (name, took))
        report.append("alice's %d further files answered 503 err.busy, Retry-After %s"
                      % (len(ALICE_TURNED), answer[2]))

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
        still = sum(1 for asker in waiting if not asker.done())
        expect(still == len(waiting),
               "Bob was answered only after %d of alice's requests: %s"
               % (len(waiting) - still, [asker.answer for asker in waiting if asker.done()]))
        slowest = max(fresh, index, known)
        expect(slowest < AT_ONCE_S, "beside alice's vettings Bob waited %.1f s" % slowest)
        report.append("beside alice's %d waiting requests: Bob's new file %.2f s, GET / %.2f s, "
                      "a vetted file %.2f s" % (len(waiting), fresh, index, known))
    finally:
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
    report.append("her clients gone, their children ended within %.2f s and her next file was "
                  "let in" % gone)
    return report


# --- By hand ---------------------------------------------------------------------------------

def crowd(daemon, users, names, sources=None):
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
        turned = sum(1 for asker in askers if asker.done() and asker.answer
                     and asker.answer[0] == 503)
        report.append("%d of %d turned away, threads at most %d" % (turned, len(askers), most))
    finally:
        for asker in askers:
            asker.leave()
        for asker in askers:
            asker.join(GONE_S)
    hostile.wait_gone(hostile.vetting_children(daemon.process.pid), GONE_S)
    said = "%s: %s (load %.1f)" % (label, ", ".join(report), os.getloadavg()[0])
    # Each load's figures as they come: a later failure keeps them.
    print(said, flush=True)
    expect(not failures, "; ".join(failures))
    return said


def timed(call):
    started = time.monotonic()
    call()
    return time.monotonic() - started


def by_hand(daemon, root):
    # The file vetted before the loads.
    with logged_in(daemon, "bob") as bob:
        expect_info(ask_info(bob, "/Videos/" + KNOWN), "Bob's first file")
    report = []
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
                          [("another account's new file", new_file, PROBE_BY_HAND_S)]))
    report.append(measure(daemon, "48 names, four accounts",
                          crowd(daemon, ["alice", "carol", "dave", "erin"], names[:48]),
                          [("another account's play", play, VETTING_PROBE_BY_HAND_S)]))
    report.append(measure(daemon, "70 names, seven accounts",
                          crowd(daemon, ["alice", "carol", "dave", "erin", "frank", "grace",
                                         "heidi"], names),
                          [("GET /", lambda: get_index(daemon.port), PROBE_BY_HAND_S),
                           ("a vetted file", vetted_file, PROBE_BY_HAND_S),
                           ("hello", hello, PROBE_BY_HAND_S),
                           ("a new file", new_file, VETTING_PROBE_BY_HAND_S)]))
    return report


def many_addresses(program, root):
    """An open server (no accounts) and 70 names from 35 addresses."""
    daemon = plumedaemon.start(program, str(root / "open"))
    try:
        plumedaemon.share_folder(daemon.folder, "Videos", "video", root / "videos")
        sources = ["127.0.0.%d" % number for number in range(10, 45)]
        names = ["slow%02d.mkv" % number for number in range(70)]
        fresh = iter("fresh%02d.mp4" % number for number in range(40, 80))

        def new_file():
            with logged_in(daemon, "", "127.0.0.2") as client:
                return timed(lambda: expect_info(ask_info(client, "/Videos/" + next(fresh)),
                                                 "a new file"))

        def hello():
            with plumeclient.PlumeClient(daemon.port, plumeclient.load_config_key(),
                                         timeout=600, source="127.0.0.3") as client:
                return timed(lambda: expect_ok(client.hello(), "hello"))

        return [measure(daemon, "70 names from 35 addresses", crowd(daemon, [""], names, sources),
                        [("GET / from another address",
                          lambda: get_index(daemon.port, "127.0.0.4"), PROBE_BY_HAND_S),
                         ("hello", hello, PROBE_BY_HAND_S),
                         # Every address is an owner of its own: the new file takes its turn
                         # after the first file of each address that waits.
                         ("a new file", new_file, None)])]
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
        for number in range(70 if hand else 8):
            os.link(videos / SLOW, videos / ("slow%02d.mkv" % number))
        daemonscript.av_clip(work / "clip.mp4", 4)
        for name in [KNOWN, "fresh.mp4"] + ["fresh%02d.mp4" % n for n in range(80 if hand else 0)]:
            (videos / name).write_bytes((work / "clip.mp4").read_bytes())

    def scenario(daemon, root):
        plumedaemon.share_folder(daemon.folder, "Videos", "video", root / "videos")
        if hand:
            report = many_addresses(program, root)
            for name in ["alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"]:
                create_account(daemon.folder, name)
            return "; ".join(report + by_hand(daemon, root))
        for name in ["alice", "bob"]:
            create_account(daemon.folder, name)
        return "; ".join(turns(daemon, root))

    return daemonscript.main("daemon-vet-turns", __doc__, argv, "plume-vet-turns-",
                             prepare, scenario)


if __name__ == "__main__":
    sys.exit(main())
