#!/usr/bin/env python3
"""The real daemon registers "_plume._tcp" through the system's dns_sd library with an
avahi-daemon of its namespace; avahi-browse in another namespace, with an avahi-daemon of its
own, resolves it to the daemon's address and port. Each namespace has a bus of its own.

    python3 daemon_discovery_avahi.py --daemon PATH

Exit 0 on success, 1 on failure.
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import plumedaemon  # noqa: E402
from daemon_discovery import OWN, main_in_own_lan  # noqa: E402
from daemonscript import Failure, expect, wait_for  # noqa: E402

# Seconds for a daemon of the test to start, and for the service to show on the other side.
START_SECONDS = 15
RESOLVE_SECONDS = 30


def main():
    return main_in_own_lan(__file__, inside)


class Bus:
    """A bus of its own with every name allowed, standing in for one machine's system bus."""

    def __init__(self, folder):
        self.address = "unix:path=%s/bus" % folder
        config = Path(folder) / "bus.conf"
        config.write_text(
            "<busconfig><type>system</type><listen>%s</listen><auth>EXTERNAL</auth>"
            '<policy context="default"><allow user="*"/><allow own="*"/>'
            '<allow send_destination="*"/><allow receive_sender="*"/></policy></busconfig>'
            % self.address)
        self.process = subprocess.Popen(["dbus-daemon", "--nofork", "--config-file=%s" % config],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: Path(folder, "bus").exists(), bool, START_SECONDS,
                 "dbus-daemon's socket in %s" % folder)

    def stop(self):
        end(self.process)


class Avahi:
    """An avahi-daemon on `link` talking to `bus`; `prefix` runs it in another namespace."""

    def __init__(self, prefix, folder, host_name, link, bus):
        config = Path(folder) / "avahi.conf"
        config.write_text("[server]\nhost-name=%s\nuse-ipv4=yes\nuse-ipv6=no\n"
                          "allow-interfaces=%s\nenable-dbus=yes\n"
                          "[publish]\npublish-workstation=no\npublish-aaaa-on-ipv4=no\n"
                          % (host_name, link))
        self.log_path = Path(folder) / "avahi.log"
        self.log = open(self.log_path, "wb")
        # Its pid file and socket have fixed paths: each daemon gets a /run of its own.
        script = ("mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && "
                  "exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f %s" % config)
        self.process = subprocess.Popen(
            prefix + ["env", "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address,
                      "unshare", "-m", "sh", "-c", script],
            stdout=self.log, stderr=subprocess.STDOUT)
        # The client library registers only with a daemon that has finished starting.
        wait_for(self.said, lambda said: "Server startup complete" in said, START_SECONDS,
                 "avahi-daemon %s starting" % host_name)

    def said(self):
        self.log.flush()
        return self.log_path.read_text(errors="replace")

    def stop(self):
        end(self.process)
        self.log.close()


def end(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def browse(namespace, bus):
    """The resolved "_plume._tcp" lines avahi-browse prints in `namespace`, split in fields."""
    done = subprocess.run(["ip", "netns", "exec", namespace, "env",
                           "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address,
                           "avahi-browse", "--resolve", "--terminate", "--parsable",
                           "_plume._tcp"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    return [line.split(";") for line in done.stdout.decode(errors="replace").splitlines()
            if line.startswith("=") and ";_plume._tcp;" in line]


def inside(program, namespace):
    started = []
    # Short paths: a bus socket's path must fit a sockaddr_un.
    with tempfile.TemporaryDirectory(prefix="plume-", dir="/tmp") as root:
        own_dir, peer_dir, data = (Path(root, name) for name in ("own", "peer", "data"))
        for folder in (own_dir, peer_dir, data):
            folder.mkdir()
        os.chmod(root, 0o755)
        daemon = None
        try:
            own_bus = Bus(own_dir)
            started.append(own_bus)
            peer_bus = Bus(peer_dir)
            started.append(peer_bus)
            started.append(Avahi([], own_dir, "plumeown", os.environ["PLUME_TEST_LINKS"],
                                 own_bus))
            started.append(Avahi(["ip", "netns", "exec", namespace], peer_dir, "plumepeer",
                                 os.environ["PLUME_TEST_PEER_LINK"], peer_bus))
            # The system's library, finding its avahi-daemon through the system bus address.
            os.environ.pop("PLUME_DNSSD_LIBRARY", None)
            os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = own_bus.address
            daemon = plumedaemon.start(program, data)
            try:
                found = wait_for(lambda: browse(namespace, peer_bus), bool, RESOLVE_SECONDS,
                                 "avahi-browse resolving a _plume._tcp service")
            except Failure as failure:
                raise Failure("%s; own avahi-daemon said: %s\nthe daemon said: %s"
                              % (failure, started[2].said(), daemon.said()))
            fields = found[0]
            expect(fields[7] == OWN and fields[8] == str(daemon.port),
                   "resolved to %s port %s, not %s port %d"
                   % (fields[7], fields[8], OWN, daemon.port))
        finally:
            if daemon is not None:
                daemon.stop()
            for part in reversed(started):
                part.stop()
    print("PASS daemon_discovery_avahi: resolved to %s port %s" % (fields[7], fields[8]))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (Failure, plumedaemon.DaemonError) as failure:
        print("FAIL: %s" % failure, file=sys.stderr)
        sys.exit(1)
