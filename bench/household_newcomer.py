#!/usr/bin/env python3
"""A newcomer behind many addresses: --addresses loopback addresses (127.0.0.10 on) each ask
"info" of one slow-to-vet name (a Matroska of a million cue points, which takes the vetting
child its whole CPU bound; hard links of one file under many names), then a client from
127.0.0.2 asks "info" of an ordinary new file. Measured: how long that answer took, and how
many of the slow names were answered meanwhile. Once on a quiet machine, once with a busy loop
on each of the daemon's processors (--busy, default both in turn).

    PLUME_DAEMON=build-rel/PlumeDaemon python3 bench/household_newcomer.py \
        [--addresses 40] [--rounds 1] [--load quiet|busy|both]

Run by hand as root on a Release build; it runs itself again in a private network namespace,
the daemon (an open server, no accounts) held to processors 2-7. Target: at most 30 s.
"""

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import household as hh  # noqa: E402
import daemon_vet_turns as vt  # noqa: E402
import daemon_hostile_media as hostile  # noqa: E402
import hostile_shapes  # noqa: E402
import daemonscript  # noqa: E402

TARGET_S = 30.0


class BusyLoops:
    """A busy loop on each of the daemon's processors."""

    def __enter__(self):
        first, last = (int(n) for n in hh.CPUS.split("-"))
        self.loops = [subprocess.Popen(["taskset", "-c", str(cpu), "sh", "-c",
                                        "while :; do :; done"])
                      for cpu in range(first, last + 1)]
        return self

    def __exit__(self, *exc):
        for loop in self.loops:
            loop.kill()
        for loop in self.loops:
            loop.wait()
        return False


def vetting_cpu(pid):
    """CPU seconds of the daemon's vetting server and every child it forked (ended or not)."""
    ticks = os.sysconf("SC_CLK_TCK")

    def stat(process, ended):
        try:
            with open("/proc/%d/stat" % process) as source:
                fields = source.read().rsplit(")", 1)[1].split()
        except OSError:
            return 0
        return sum(int(f) for f in fields[11:15 if ended else 13])

    total = 0
    for child in hostile._children(pid):
        if hostile._arguments(child).endswith(b"\0-serve\0"):
            total += stat(child, True)
            total += sum(stat(grand, False) for grand in hostile._children(child))
    return total / ticks


def behind(daemon, addresses, first_name):
    askers = [vt.Asker(daemon, "", "/Videos/slow%03d.mkv" % (first_name + n), source)
              for n, source in enumerate(addresses)]
    try:
        for asker in askers:
            asker.start()
        vt.wait_children(daemon, 1)
        time.sleep(1.0)
        children = len(hostile.vetting_children(daemon.process.pid))
        with vt.logged_in(daemon, "", "127.0.0.2") as client:
            started = time.monotonic()
            cpu = vetting_cpu(daemon.process.pid)
            answer = vt.ask_info(client, "/Videos/fresh%03d.mp4" % first_name)
            took = time.monotonic() - started
            cpu = vetting_cpu(daemon.process.pid) - cpu
        ok = answer[0] == 200 and isinstance(answer[1], dict) and not answer[1].get("error") \
            and answer[1].get("duration")
        answered = sum(1 for asker in askers if asker.done())
        return took, ok, answer if not ok else None, answered, children, cpu
    finally:
        for asker in askers:
            asker.leave()
        for asker in askers:
            asker.join(vt.GONE_S)
        hostile.wait_gone(hostile.vetting_children(daemon.process.pid), vt.GONE_S)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--addresses", type=int, default=40)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--load", default="both", choices=["quiet", "busy", "both"])
    args = parser.parse_args()
    hh.in_own_network()

    loads = ["quiet", "busy"] if args.load == "both" else [args.load]
    with hh.temporary_root("plume-newcomer-") as root:
        root = Path(root)
        videos = root / "videos"
        work = root / "work"
        work.mkdir()
        hostile_shapes.main([str(videos), vt.SLOW])
        rounds = args.rounds * len(loads)
        for n in range(args.addresses * rounds):
            os.link(videos / vt.SLOW, videos / ("slow%03d.mkv" % n))
        daemonscript.av_clip(work / "clip.mp4", 4)
        for n in range(rounds):
            # Each its own copy: a new file, never vetted.
            (videos / ("fresh%03d.mp4" % (n * args.addresses))).write_bytes(
                (work / "clip.mp4").read_bytes())
        daemon = hh.start_daemon(root)
        try:
            hh.plumedaemon.share_folder(daemon.folder, "Videos", "video", videos)
            addresses = ["127.0.0.%d" % (10 + n) for n in range(args.addresses)]
            index = 0
            for _ in range(args.rounds):
                for load in loads:
                    if load == "busy":
                        with BusyLoops():
                            figures = behind(daemon, addresses, index * args.addresses)
                    else:
                        figures = behind(daemon, addresses, index * args.addresses)
                    index += 1
                    took, ok, bad, answered, children, cpu = figures
                    hh.say("%s: the newcomer's new file %s in %.2f s behind %d addresses' slow "
                           "names (%d of them answered meanwhile, %d vetting children running "
                           "as it asked, %.1f s of the vetting's CPU meanwhile; load average "
                           "%.1f)%s" % (
                               load, "answered" if ok else "FAILED", took, args.addresses,
                               answered, children, cpu, os.getloadavg()[0],
                               "" if took <= TARGET_S else " -- past the 30 s target")
                           + ("" if ok else " %r" % (bad,)))
        finally:
            daemon.stop()


if __name__ == "__main__":
    main()
