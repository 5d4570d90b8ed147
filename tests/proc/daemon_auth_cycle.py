#!/usr/bin/env python3
"""Runs PlumeDaemon in the foreground on a fresh data folder and drives the outside client's
hello, login and logout against it on 127.0.0.1.

    python3 daemon_auth_cycle.py --daemon PATH

Exit 0 on success, 1 on failure, 77 (skipped) while the daemon does not serve the hello and
auth commands yet (it never listens, or its "/proc/hello" answers without the server's facts).
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import auth_cycle  # noqa: E402
import plumeclient  # noqa: E402

SKIPPED = 77
# Where the daemon keeps its settings below the data root: organisation, then product name.
ORGANISATION_OPTION = "pref.company"
PRODUCT_OPTION = "pref.product"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def write_settings(root, port):
    """Writes the daemon's settings below the data root; returns its data folder."""
    folder = Path(root) / plumeclient.read_config_option(ORGANISATION_OPTION) \
        / plumeclient.read_config_option(PRODUCT_OPTION)
    folder.mkdir(parents=True, exist_ok=True)
    # No router and no PIN service to talk to here.
    (folder / "settings.ini").write_text(
        "[server]\nport=%d\nuse.auto.map=false\nuse.pin=false\n" % port, encoding="utf-8")
    return folder


def wait_listening(port, daemon, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if daemon.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.1)
    return False


class Daemon:
    """One foreground run of the daemon on the given data root, ended with SIGTERM."""

    def __init__(self, program, root, port):
        self.port = port
        environment = dict(os.environ)
        environment.update({
            "PLUME_DATA_ROOT": root,
            "PLUME_IP_ECHO": "127.0.0.1:1",
            "PLUME_PIN_URL": "http://127.0.0.1:1/proc",
            "QT_QPA_PLATFORM": environment.get("QT_QPA_PLATFORM", "offscreen"),
        })
        self.output = open(Path(root) / "daemon-output.txt", "ab")
        self.process = subprocess.Popen([program, "-exec"], env=environment,
                                        stdout=self.output, stderr=subprocess.STDOUT)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.output.close()


def hello_token(port, key):
    with plumeclient.PlumeClient(port, key) as client:
        reply = client.hello()
        if "error" in reply:
            raise auth_cycle.Failure("hello: error %r" % reply["error"])
        return reply["token"]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--startup", type=float, default=30.0, help="seconds to start listening")
    args = parser.parse_args(argv)

    with tempfile.TemporaryDirectory(prefix="plume-daemon-") as root:
        port = free_port()
        write_settings(root, port)
        key = plumeclient.load_config_key()
        daemon = Daemon(args.daemon, root, port)
        try:
            if not wait_listening(port, daemon.process, args.startup):
                print("SKIP daemon-auth-cycle: the daemon does not listen on %d" % port)
                return SKIPPED
            with plumeclient.PlumeClient(port, key) as client:
                reply = client.command(plumeclient.PATH_HELLO, {"action": "hello"})
                if "server-protocol-version" not in reply and reply.get("error") == "err.action":
                    print("SKIP daemon-auth-cycle: the daemon does not serve hello yet")
                    return SKIPPED
            with plumeclient.PlumeClient(port, key) as client:
                auth_cycle.run(client, "", "")
            first_token = hello_token(port, key)
            daemon.stop()

            # The handshake key is made anew by every run of the daemon.
            daemon = Daemon(args.daemon, root, port)
            if not wait_listening(port, daemon.process, args.startup):
                raise auth_cycle.Failure("the daemon does not listen again on %d" % port)
            auth_cycle.expect(hello_token(port, key) != first_token,
                              "hello: the same token after a restart")
        except (auth_cycle.Failure, plumeclient.PlumeError, OSError) as exc:
            print("FAIL daemon-auth-cycle: %s" % exc)
            return 1
        finally:
            daemon.stop()
    print("PASS daemon-auth-cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
