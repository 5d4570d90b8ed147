#!/usr/bin/env python3
"""Four televisions of a household playing one 1080p film over HLS at 10 Mbit/s, on a small
machine: the daemon in a memory control group (cgroup v1) of --limit bytes, which it reads.

    PLUME_DAEMON=build-rel/PlumeDaemon python3 bench/household_viewers.py \
        [--limit 2G] [--viewers 4] [--seconds 60]

Run by hand as root on a Release build; it runs itself again in a private network namespace.
A film (testsrc2 1920x1080 30 fps, H.264 High and AAC) is made at the start. Each viewer logs
in from an address of its own as a 1920x1080 screen, asks "play" with "protocol" "httplive"
and "bandwidth" 10240000, all at once; every admitted one is read by `ffmpeg -i URL -c copy`
to a file, whose pictures ffprobe counts against the film's. Printed: who was admitted, what
the refused were told, what each start reserved (the log at level 1), the group's peak, its
failure count and out-of-memory kills, the daemon's own peak (VmHWM), and the pictures each
player got.
"""

import argparse
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import household as hh  # noqa: E402

SIZES = {"G": 1 << 30, "M": 1 << 20}


def size(text):
    return int(text[:-1]) * SIZES[text[-1].upper()] if text[-1].upper() in SIZES else int(text)


def fetch_segments(port, url, folder, n):
    """A player of our own: the first variant's playlist, then each segment in order, each
    kept in a file of its own; says what each segment holds."""
    folder.mkdir()
    status, body, _ = hh.get(port, url)
    variant = hh.playlist_uris(body)[0]
    status, body, _ = hh.get(port, variant)
    listed = body.decode(errors="replace")
    segments = hh.playlist_uris(body)
    durations = [float(d) for d in
                 __import__("re").findall(r"#EXTINF:([0-9.]+)", listed)]
    total = 0
    for number, segment in enumerate(segments):
        began = time.monotonic()
        status, data, retry = hh.get(port, segment)
        path = folder / ("segment%03d.ts" % number)
        path.write_bytes(data)
        got = hh.pictures(path) if status == 200 else 0
        total += got
        holes = hh.gaps(path) if status == 200 else []
        first = hh.subprocess.run(
            ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
             "packet=pts_time", "-of", "csv=p=0", str(path)], stdout=hh.subprocess.PIPE
        ).stdout.decode().split()
        times = sorted(float(t.strip(",")) for t in first if t.strip(","))
        hh.say("fetcher %d: segment %d listed %.3f s: HTTP %d %d bytes in %.1f s, %d pictures "
               "%.3f-%.3f, holes %r" % (n, number, durations[number] if number < len(durations)
                                        else -1, status, len(data), time.monotonic() - began,
                                        got, times[0] if times else -1,
                                        times[-1] if times else -1, holes))
    hh.say("fetcher %d: %d pictures in %d segments" % (n, total, len(segments)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--limit", default="2G")
    parser.add_argument("--viewers", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--film", help="a film made before (made anew when not given)")
    parser.add_argument("--player-option", action="append", default=[],
                        help="an input option of the players' ffmpeg (once per word)")
    parser.add_argument("--segments", action="store_true",
                        help="the first admitted viewer fetches and checks every segment itself")
    args = parser.parse_args()
    hh.in_own_network()

    with hh.temporary_root("plume-household-") as root:
        root = Path(root)
        films = root / "films"
        films.mkdir()
        film = films / "film.mp4"
        if args.film:
            film.write_bytes(Path(args.film).read_bytes())
        else:
            began = time.monotonic()
            hh.make_film(film, args.seconds)
            hh.say("film made in %.1f s" % (time.monotonic() - began))
        expected = hh.pictures(film)
        group = hh.MemoryGroup("plume-household-%d" % size(args.limit), size(args.limit))
        daemon = hh.start_daemon(root, group, log_level=1)
        sampler = hh.Sampler(daemon.process.pid)
        sampler.start()
        try:
            hh.plumedaemon.share_folder(daemon.folder, "Films", "video", films)
            idle = group.usage() >> 20
            hh.say("daemon idle: group %d MiB, daemon rss %d MiB" % (
                idle, hh.Sampler.rss(daemon.process.pid) >> 20))
            replies = [None] * args.viewers
            clients = [hh.viewer(daemon.port, source="127.0.0.%d" % (21 + n))
                       for n in range(args.viewers)]

            def ask(n):
                replies[n] = hh.play(clients[n], "/Films/film.mp4")
            askers = [threading.Thread(target=ask, args=(n,)) for n in range(args.viewers)]
            for asker in askers:
                asker.start()
            for asker in askers:
                asker.join(300)
            players = {}
            fetcher = None
            for n, reply in enumerate(replies):
                if reply and reply.get("url") and args.segments and fetcher is None:
                    fetcher = threading.Thread(target=fetch_segments, args=(
                        daemon.port, reply["url"], root / "fetched", n))
                    fetcher.start()
                elif reply and reply.get("url"):
                    players[n] = hh.Player(reply["url"], root / ("viewer%d.ts" % n),
                                           options=args.player_option)
                else:
                    hh.say("viewer %d refused: %r" % (n, reply))
            hh.say("%d of %d viewers told a URL by \"play\"" % (
                len(players) + (fetcher is not None), args.viewers))
            for n, reply in enumerate(replies):
                if reply and reply.get("url"):
                    hh.say("master playlist of viewer %d: %r" % (
                        n, hh.get(daemon.port, reply["url"])[1][:400]))
                    break
            for n, player in players.items():
                code = player.wait(max(600, 10 * args.seconds))
                got = hh.pictures(player.out)
                hh.say("viewer %d: ffmpeg exit %d after %.1f s, %d of %d pictures, holes in "
                       "its timeline (s) %r; ffmpeg said: %s" % (
                           n, code, player.took, got, expected, hh.gaps(player.out),
                           player.err.strip()[-700:] or "nothing"))
            if fetcher is not None:
                fetcher.join(max(600, 10 * args.seconds))
            sampler.stop()
            log = hh.daemon_log(daemon)
            hh.say("reservations logged (MiB): %s" % hh.reservations(log))
            for line in log.splitlines():
                # Warnings and errors, and what the server cut, but the lone machine's own.
                if (line.startswith(("W", "E")) or "no room" in line or "cut" in line) \
                        and "no valid network" not in line and "firewall" not in line \
                        and "XDG_RUNTIME_DIR" not in line:
                    hh.say("log: " + line.strip())
            hh.say("group: %s" % group.summary())
            hh.say("daemon peak VmHWM %d MiB, sampled rss peak %d MiB, with children %d MiB"
                   % (hh.hwm(daemon.process.pid), sampler.most >> 20, sampler.most_tree >> 20))
            alive = daemon.process.poll() is None
            hh.say("daemon %s" % ("still running" if alive else
                                  "ended with %s" % daemon.process.returncode))
        finally:
            sampler.stop()
            hh.ending(daemon, group)
            daemon.stop()
            group.remove()


if __name__ == "__main__":
    main()
