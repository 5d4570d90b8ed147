#!/usr/bin/env python3
"""A household's first openings from one address (127.0.0.1), all of new files:

- ten plays at once (eight players of one new clip, two of two other new clips), each its own
  client: every "play" answered HTTP 200 with a "url" and no error, its playlist 200 and its
  first segment 200 with bytes;
- a new folder of --grid files (half short clips, half songs) browsed with "info" 6 at once,
  another such folder 16 at once, and "info-items" pages of 30 of a third sent at once (each
  worker a client with a connection of its own): every entry answered, none busy.

    PLUME_DAEMON=build-rel/PlumeDaemon python3 bench/household_plays.py [--grid 120]

Run by hand as root on a Release build; it runs itself again in a private network namespace,
the daemon (an open server) held to processors 2-7. Printed: the answers, how long each part
took and what was not answered.
"""

import argparse
import os
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import household as hh  # noqa: E402
import daemon_vet_turns as vt  # noqa: E402
import daemonscript  # noqa: E402

PLAYERS_OF_ONE = 8
OTHERS = 2


def one_play(port, path, results, n):
    began = time.monotonic()
    try:
        client = hh.viewer(port)
        reply = client.session_command(hh.PATH_VIDEO, "play", {"path": path,
                                                               "protocol": "httplive"})
        status = client.last_reply.status
        steps = [status]
        if reply.get("url") and not reply.get("error"):
            code, body, _ = hh.get(port, reply["url"])
            steps.append(code)
            variants = hh.playlist_uris(body) if code == 200 else []
            if variants:
                code, body, _ = hh.get(port, variants[0])
                steps.append(code)
                segments = hh.playlist_uris(body) if code == 200 else []
                if segments:
                    code, body, retry = hh.get(port, segments[0])
                    steps.append("%d/%d bytes" % (code, len(body)))
        results[n] = (path, steps, reply.get("error"), reply.get("retry-after"),
                      time.monotonic() - began)
    except Exception as error:  # noqa: BLE001 - reported
        results[n] = (path, None, repr(error), None, time.monotonic() - began)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--grid", type=int, default=120)
    parser.add_argument("--pages", type=int, default=4)
    args = parser.parse_args()
    hh.in_own_network()

    with hh.temporary_root("plume-plays-") as root:
        root = Path(root)
        videos = root / "videos"
        videos.mkdir()
        work = root / "work"
        work.mkdir()
        daemonscript.av_clip(work / "clip.mp4", 4)
        daemonscript.av_clip(work / "play.mp4", 30, size=(640, 360))
        daemonscript.ffmpeg(["-f", "lavfi", "-i",
                             "sine=frequency=440:sample_rate=44100:duration=4",
                             "-c:a", "aac", "-b:a", "64k"], work / "song.m4a", "the song")
        for name in ["one.mp4", "other1.mp4", "other2.mp4"]:
            (videos / name).write_bytes((work / "play.mp4").read_bytes())
        grids = {"six": vt.grid_names("six", args.grid), "sixteen":
                 vt.grid_names("sixteen", args.grid), "page": vt.grid_names("page", 30 * args.pages)}
        for names in grids.values():
            for name in names:
                source = work / ("song.m4a" if name.endswith(".m4a") else "clip.mp4")
                (videos / name).write_bytes(source.read_bytes())
        daemon = hh.start_daemon(root)
        try:
            hh.plumedaemon.share_folder(daemon.folder, "Videos", "video", videos)
            paths = ["/Videos/one.mp4"] * PLAYERS_OF_ONE + ["/Videos/other1.mp4",
                                                             "/Videos/other2.mp4"]
            results = [None] * len(paths)
            threads = [threading.Thread(target=one_play, args=(daemon.port, path, results, n))
                       for n, path in enumerate(paths)]
            began = time.monotonic()
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(600)
            whole = time.monotonic() - began
            good = 0
            for path, steps, error, retry, took in results:
                fine = steps is not None and error is None and len(steps) == 4 \
                    and steps[:3] == [200, 200, 200] and steps[3].startswith("200/") \
                    and not steps[3].startswith("200/0 ")
                good += fine
                hh.say("play %s: %s (play, playlist, variant, first segment) error %r "
                       "retry-after %r in %.2f s" % (path, steps, error, retry, took))
            hh.say("ten plays at once: %d of %d answered 200 with a stream, all in %.2f s"
                   % (good, len(paths), whole))

            for label, at_once in (("six", 6), ("sixteen", 16)):
                took, failed = vt.grid(daemon, "", grids[label], at_once)
                statuses = {}
                for _, status, _ in failed:
                    statuses[status] = statuses.get(status, 0) + 1
                hh.say("a new folder of %d (half clips, half songs), info %d at once: %d of %d "
                       "answered in %.1f s; not answered by status %r, first %r" % (
                           len(grids[label]), at_once, len(grids[label]) - len(failed),
                           len(grids[label]), took, statuses, failed[:2]))
            took, failed = vt.pages(daemon, "", grids["page"], 30)
            hh.say("%d info-items pages of 30 at once: %d entries not answered in %.1f s; "
                   "first %r" % (args.pages, len(failed), took, failed[:2]))
            busy = [line for line in hh.daemon_log(daemon).splitlines() if "busy" in line]
            hh.say("log lines naming busy: %d %r" % (len(busy), busy[:3]))
            hh.say("load average %.1f" % os.getloadavg()[0])
        finally:
            daemon.stop()


if __name__ == "__main__":
    main()
