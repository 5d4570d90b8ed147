"""Keeps test servers off real networks: a test may serve only where no link is up but the
loopback and the veths the test made itself (named in PLUME_TEST_LINKS, comma-separated)."""

import fcntl
import os
import socket
import struct
import sys

IFF_UP = 0x1
SIOCGIFFLAGS = 0x8913


def foreign_links():
    """Names of the links that are up and are neither lo nor the test's own."""
    allowed = {"lo"} | {name for name in os.environ.get("PLUME_TEST_LINKS", "").split(",") if name}
    found = []
    # Asked of the kernel through a socket, so the answer is this namespace's (sysfs shows the
    # namespace of whoever mounted it).
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        for _, name in socket.if_nameindex():
            try:
                answer = fcntl.ioctl(probe, SIOCGIFFLAGS, struct.pack("16sH", name.encode(), 0))
            except OSError:
                continue
            flags = struct.unpack("16sH", answer[:18])[1]
            if flags & IFF_UP and name not in allowed:
                found.append(name)
    return found


def refuse_foreign_links():
    """Ends the program with a message when a foreign link is up."""
    links = foreign_links()
    if links:
        sys.exit("refusing to serve while links other than lo and the test's veths are up (%s);"
                 " run the tests under 'unshare -n' as scripts/test.sh does" % ", ".join(links))
