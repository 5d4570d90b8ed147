"""Keeps test servers off real networks: a test may serve only where no link is up but the
loopback and the veths the test made itself (named in PLUME_TEST_LINKS, comma-separated)."""

import os
import sys
from pathlib import Path

IFF_UP = 0x1


def foreign_links():
    """Names of the links that are up and are neither lo nor the test's own."""
    allowed = {"lo"} | {name for name in os.environ.get("PLUME_TEST_LINKS", "").split(",") if name}
    found = []
    for link in sorted(Path("/sys/class/net").iterdir()):
        try:
            flags = int((link / "flags").read_text().strip(), 16)
        except (OSError, ValueError):
            continue
        if flags & IFF_UP and link.name not in allowed:
            found.append(link.name)
    return found


def refuse_foreign_links():
    """Ends the program with a message when a foreign link is up."""
    links = foreign_links()
    if links:
        sys.exit("refusing to serve while links other than lo and the test's veths are up (%s);"
                 " run the tests under 'unshare -n' as scripts/test.sh does" % ", ".join(links))
