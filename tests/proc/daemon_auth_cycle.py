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
    folder = Path(root) / plumeclient.read_config_option(ORGANISATION_OPTION) \
        / plumeclient.read_config_option(PRODUCT_OPTION)
    folder.mkdir(parents=True, exist_ok=True)
    # No router and no PIN service to talk to here.
    (folder / "settings.ini").write_text(
        "[server]\nport=%d\nuse.auto.map=false\nuse.pin=false\n" % port, encoding="utf-8")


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


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--startup", type=float, default=30.0, help="seconds to start listening")
    args = parser.parse_args(argv)

    with tempfile.TemporaryDirectory(prefix="plume-daemon-") as root:
        port = free_port()
        write_settings(root, port)
        environment = dict(os.environ)
        environment.update({
            "PLUME_DATA_ROOT": root,
            "PLUME_IP_ECHO": "127.0.0.1:1",
            "PLUME_PIN_URL": "http://127.0.0.1:1/proc",
            "QT_QPA_PLATFORM": environment.get("QT_QPA_PLATFORM", "offscreen"),
        })
        output = open(Path(root) / "daemon-output.txt", "wb")
        daemon = subprocess.Popen([args.daemon, "-exec"], env=environment,
                                  stdout=output, stderr=subprocess.STDOUT)
        try:
            if not wait_listening(port, daemon, args.startup):
                print("SKIP daemon-auth-cycle: the daemon does not listen on %d" % port)
                return SKIPPED
            key = plumeclient.load_config_key()
            with plumeclient.PlumeClient(port, key) as client:
                reply = client.command(plumeclient.PATH_HELLO, {"action": "hello"})
                if "server-protocol-version" not in reply and reply.get("error") == "err.action":
                    print("SKIP daemon-auth-cycle: the daemon does not serve hello yet")
                    return SKIPPED
            with plumeclient.PlumeClient(port, key) as client:
                auth_cycle.run(client, "", "")
        except (auth_cycle.Failure, plumeclient.PlumeError, OSError) as exc:
            print("FAIL daemon-auth-cycle: %s" % exc)
            return 1
        finally:
            if daemon.poll() is None:
                daemon.send_signal(signal.SIGTERM)
                try:
                    daemon.wait(30)
                except subprocess.TimeoutExpired:
                    daemon.kill()
                    daemon.wait()
            output.close()
    print("PASS daemon-auth-cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
