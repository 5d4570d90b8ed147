#!/usr/bin/env python3
"""A running PlumeDaemon stays answering while clients ask for thousands of answers and never
read them: sixty connections from 127.0.0.1 with small receive buffers pipeline "GET /" and
stop reading, and a fresh client from 127.0.0.2 is answered at once throughout.

    python3 daemon_slow_readers.py --daemon PATH

Exit 0 on success, 1 on failure.
"""

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import daemonscript  # noqa: E402
import hostileclients  # noqa: E402
from daemonscript import Failure  # noqa: E402

ATTACK_FROM = "127.0.0.1"
PROBE_FROM = "127.0.0.2"
ATTACKERS = 60
REQUESTS_EACH = 30000
# The server's kernel buffers take a minute of answers or so before a server that answers
# regardless of reading would stall; the attack lasts well beyond that.
ATTACK_SECONDS = 90.0
PROBE_INTERVAL = 1.5
# Well above what an answer costs on a loaded machine, far below the stall of a server whose
# threads all wait on clients that do not read.
ANSWER_LIMIT = 3.0
REQUEST = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"


def scenario(daemon, _root):
    attack = hostileclients.SilentStreams(daemon.port, [ATTACK_FROM], ATTACKERS, REQUEST,
                                          REQUESTS_EACH)
    waits = []
    try:
        started = time.monotonic()
        attempt = 0
        while time.monotonic() - started < ATTACK_SECONDS:
            attempt += 1
            attack.pump()
            try:
                waited = hostileclients.probe(daemon.port, PROBE_FROM, ANSWER_LIMIT * 5)
            except hostileclients.ProbeError as error:
                raise Failure("probe %d beside %d slow readers: %s" % (attempt, ATTACKERS, error))
            if waited >= ANSWER_LIMIT:
                raise Failure("probe %d beside %d slow readers took %.2f s"
                              % (attempt, ATTACKERS, waited))
            waits.append(waited)
            time.sleep(PROBE_INTERVAL)  # the next probe later in the attack
    finally:
        attack.close()
    if daemon.process.poll() is not None:
        raise Failure("the daemon ended")
    return "%d probes over %.0f s beside %d slow readers, slowest %.2f s" % (
        len(waits), ATTACK_SECONDS, ATTACKERS, max(waits))


def main(argv=None):
    hostileclients.raise_descriptor_limit()
    return daemonscript.main("daemon-slow-readers", __doc__, argv, "plume-slow-readers-",
                             lambda root: None, scenario)


if __name__ == "__main__":
    sys.exit(main())
