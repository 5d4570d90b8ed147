#!/usr/bin/env python3
"""One account fills the streams' budget, another's film, and viewers who leave without a stop,
on a small machine (a cgroup v1 memory group of --limit bytes, which the daemon reads).

    PLUME_DAEMON=build-rel/PlumeDaemon python3 bench/household_fill.py \
        [--limit 2G] [--seconds 90] [--film PATH] [--small PATH]

Run by hand as root on a Release build; it runs itself again in a private network namespace.
Films made at the start (unless given): a 1080p one (testsrc2 1920x1080 30 fps, H.264 and AAC)
and a 640x360 one.

1. alice (from 127.0.0.31 on, a client each) opens 1080p HLS streams at 10 Mbit/s, asking for
   the master and first variant playlists only and never a segment, until one is refused.
2. bob (127.0.0.40) asks for the 640x360 film: let in at once? Otherwise he asks again when
   "retry-after" says (every 10 s when it says nothing) until he is; printed: after how long.
   His film is then read by a player to its end and stopped.
3. carol's four televisions (127.0.0.41-44) each play the 1080p film with a player reading at
   its own rate (`ffmpeg -re`); after --watch seconds their players are killed: no "stop", no
   request any more (with --stagger S the second two S seconds after the first two, so some
   streams run on while the first are put aside). From the first leave dave's four televisions (127.0.0.51-54) ask, each again
   when "retry-after" says, until all four are in and read by players. Printed: the seconds
   from the leave until each of dave's was let in (target: 90), and the pictures they got
   within --dave-watch seconds.
Throughout: the group's peak, failure count and out-of-memory kills.
"""

import argparse
import os
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import household as hh  # noqa: E402
from household_viewers import size  # noqa: E402

PASSWORD = "secret"
# What a client waits before asking again when a refusal names no time.
DEFAULT_RETRY_S = 10.0
# How long at most a newcomer keeps asking.
GIVE_UP_S = 900.0


def create_account(daemon, name):
    address = "unix:path=" + hh.plumedaemon.dbus_address_value(
        str(Path(daemon.folder) / "run" / "control"))
    code, out, err = hh.plumedaemon.tool([
        "dbus-send", "--peer=" + address, "--print-reply", "/users",
        "taro.UserRegistry.createUser", "string:" + name, "string:" + PASSWORD,
        "string:household"], timeout=30)
    assert code == 0 and b"boolean true" in out, (out, err)


def until_admitted(port, user, source, path, since, label, bandwidth=hh.TV_BANDWIDTH):
    """A client that asks "play" and, refused, again when told. (seconds since `since`, reply,
    refusals)."""
    client = hh.viewer(port, user, PASSWORD, source)
    refusals = []
    while True:
        reply = hh.play(client, path, bandwidth)
        now = time.monotonic()
        if reply.get("url") and not reply.get("error"):
            statuses = hh.touch_playlists(port, reply["url"])
            if statuses and statuses[0] == 200:
                return now - since, reply, refusals, client
            refusals.append(("playlist", statuses))
            retry = DEFAULT_RETRY_S
        else:
            refusals.append((reply.get("error"), reply.get("retry-after")))
            retry = float(reply.get("retry-after") or DEFAULT_RETRY_S)
        if now - since > GIVE_UP_S:
            hh.say("%s gives up after %.0f s: %r" % (label, now - since, refusals[-3:]))
            return None, reply, refusals, client
        time.sleep(retry)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--limit", default="2G")
    parser.add_argument("--seconds", type=float, default=90)
    parser.add_argument("--film")
    parser.add_argument("--small")
    parser.add_argument("--watch", type=float, default=20)
    parser.add_argument("--dave-watch", type=float, default=30)
    parser.add_argument("--stagger", type=float, default=0,
                        help="seconds between the leave of carol's first and second half")
    parser.add_argument("--keep", help="a file to keep the daemon's console in")
    parser.add_argument("--most", type=int, default=12, help="alice's streams at most")
    args = parser.parse_args()
    hh.in_own_network()

    with hh.temporary_root("plume-fill-") as root:
        root = Path(root)
        films = root / "films"
        films.mkdir()
        film, small = films / "film.mp4", films / "small.mp4"
        for made, given, dimensions in ((film, args.film, "1920x1080"),
                                        (small, args.small, "640x360")):
            if given:
                made.write_bytes(Path(given).read_bytes())
            else:
                hh.make_film(made, args.seconds, dimensions)
        group = hh.MemoryGroup("plume-fill-%d-%d" % (size(args.limit), os.getpid()),
                               size(args.limit))
        daemon = hh.start_daemon(root, group, log_level=1)
        players = []
        try:
            hh.plumedaemon.share_folder(daemon.folder, "Films", "video", films)
            for name in ["alice", "bob", "carol", "dave"]:
                create_account(daemon, name)

            # 1. alice fills.
            alice = []
            refused = None
            began = time.monotonic()
            for n in range(args.most):
                client = hh.viewer(daemon.port, "alice", PASSWORD, "127.0.0.%d" % (31 + n))
                reply = hh.play(client, "/Films/film.mp4")
                if reply.get("error") or not reply.get("url"):
                    refused = reply
                    break
                alice.append((client, reply["url"], hh.touch_playlists(daemon.port,
                                                                       reply["url"])))
            hh.say("1. alice: %d streams opened (playlists %s), then %r, in %.1f s; group %d "
                   "MiB" % (len(alice), [statuses for _, _, statuses in alice], refused,
                            time.monotonic() - began, group.usage() >> 20))

            # 2. bob's film.
            since = time.monotonic()
            took, reply, refusals, bob = until_admitted(daemon.port, "bob", "127.0.0.40",
                                                        "/Films/small.mp4", since, "bob")
            hh.say("2. bob's 640x360 film let in after %s s (%d refusals: %r)" % (
                "%.1f" % took if took is not None else "never", len(refusals), refusals[:3]))
            if took is not None:
                player = hh.Player(reply["url"], root / "bob.ts")
                code = player.wait(600)
                hh.say("   bob's player: exit %d after %.1f s, %d pictures of %d" % (
                    code, player.took, hh.pictures(player.out), hh.pictures(small)))
                bob.session_command(hh.PATH_VIDEO, "stop", {"path": "/Films/small.mp4"})
            hh.say("   group now %d MiB" % (group.usage() >> 20))

            # 3. carol's televisions watch, then leave without a stop.
            carol = []
            for n in range(4):
                since = time.monotonic()
                took, reply, refusals, client = until_admitted(
                    daemon.port, "carol", "127.0.0.%d" % (41 + n), "/Films/film.mp4", since,
                    "carol %d" % n)
                carol.append((took, refusals))
                if took is not None:
                    players.append(hh.Player(reply["url"], root / ("carol%d.ts" % n),
                                             realtime=True))
            hh.say("3. carol's four let in after %r s (refusals %r)" % (
                ["%.1f" % t if t is not None else None for t, _ in carol],
                [len(r) for _, r in carol]))
            time.sleep(args.watch)
            left = time.monotonic()
            for n, player in enumerate(players):
                # With --stagger, the second half leave that much later: some of carol's streams
                # run on while the first ones are put aside.
                if n == len(players) // 2 and args.stagger:
                    time.sleep(args.stagger)
                player.leave()
            hh.say("   carol's players killed (no stop) after %.0f s of watching%s; group %d MiB"
                   % (args.watch, ", the second half %g s later" % args.stagger
                      if args.stagger else "", group.usage() >> 20))
            results = [None] * 4

            def dave(n):
                results[n] = until_admitted(daemon.port, "dave", "127.0.0.%d" % (51 + n),
                                            "/Films/film.mp4", left, "dave %d" % n)
            threads = [threading.Thread(target=dave, args=(n,)) for n in range(4)]
            for thread in threads:
                thread.start()
                time.sleep(0.5)
            for thread in threads:
                thread.join(GIVE_UP_S + 120)
            dave_players = []
            for n, (took, reply, refusals, _) in enumerate(results):
                hh.say("   dave %d let in %s after carol left (%d refusals: %r)" % (
                    n, "%.1f s" % took if took is not None else "never", len(refusals),
                    refusals[:2]))
                if took is not None:
                    dave_players.append((n, hh.Player(reply["url"], root / ("dave%d.ts" % n),
                                                      realtime=True)))
            last = [r[0] for r in results]
            hh.say("   all four of dave's in within %s s of the leave (target 90)" % (
                "%.1f" % max(last) if None not in last else "never"))
            time.sleep(args.dave_watch)
            for n, player in dave_players:
                player.leave()
                hh.say("   dave %d's player got %d pictures in %.0f s of watching" % (
                    n, hh.pictures(player.out), args.dave_watch))
            log = hh.daemon_log(daemon)
            for line in log.splitlines():
                if any(word in line for word in ("no room", "put aside", "can't be streamed",
                                                 "taken up")):
                    hh.say("log: " + line.strip())
            hh.say("group: %s; daemon VmHWM %d MiB; daemon %s" % (
                group.summary(), hh.hwm(daemon.process.pid),
                "running" if daemon.process.poll() is None else "ended"))
        finally:
            for player in players:
                player.leave()
            hh.ending(daemon, group, args.keep)
            daemon.stop()
            group.remove()


if __name__ == "__main__":
    main()
