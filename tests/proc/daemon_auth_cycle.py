#!/usr/bin/env python3
"""Runs PlumeDaemon in the foreground on a fresh data folder and drives the outside client's
hello, login and logout against it on 127.0.0.1.

    python3 daemon_auth_cycle.py --daemon PATH

Exit 0 on success, 1 on failure (a daemon that does not start or does not answer included).
"""

import argparse
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import auth_cycle  # noqa: E402
import plumeclient  # noqa: E402
import plumedaemon  # noqa: E402


def hello_token(port, key):
    with plumeclient.PlumeClient(port, key) as client:
        reply = client.hello()
        if "error" in reply:
            raise auth_cycle.Failure("hello: error %r" % reply["error"])
        return reply["token"]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--startup", type=float, default=plumedaemon.START_SECONDS, help="seconds to start listening")
    args = parser.parse_args(argv)

    with tempfile.TemporaryDirectory(prefix="plume-daemon-") as root:
        key = plumeclient.load_config_key()
        daemon = None
        try:
            daemon = plumedaemon.start(args.daemon, root, args.startup)
            port = daemon.port
            with plumeclient.PlumeClient(port, key) as client:
                auth_cycle.run(client, "", "")
            first_token = hello_token(port, key)
            daemon.stop()

            # The handshake key is made anew by every run of the daemon.
            daemon = plumedaemon.start(args.daemon, root, args.startup, port)
            auth_cycle.expect(hello_token(port, key) != first_token,
                              "hello: the same token after a restart")
        except (auth_cycle.Failure, plumedaemon.DaemonError, plumeclient.PlumeError,
                OSError) as exc:
            print("FAIL daemon-auth-cycle: %s" % exc)
            return 1
        finally:
            if daemon is not None:
                daemon.stop()
    print("PASS daemon-auth-cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
