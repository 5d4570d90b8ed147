"""One foreground run of PlumeDaemon ("-exec") on a fresh data root and a free loopback port,
for the tests that drive the daemon program itself.

A port found free can be taken before the daemon binds it; the daemon then ends at once saying
so, and the run is tried again on another port.
"""

import argparse
import os
import random
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import languard
import plumeclient

# Where the daemon keeps its settings below the data root: organisation, then product name.
ORGANISATION_OPTION = "pref.company"
PRODUCT_OPTION = "pref.product"
# Starts tried before a taken port counts as a failure.
START_ATTEMPTS = 5
# Until the daemon listens: a wait for a condition, long enough for an ASan build on a loaded
# two-core machine (its first start builds the font cache).
START_SECONDS = 90.0
# The Qt platform the daemon runs on unless the environment names one; None leaves it unset,
# as an installed daemon runs.
TEST_PLATFORM = "offscreen"


# Ports below the system's range for outgoing connections (32768 and up): the hundreds of client
# connections other tests make at once take theirs from that range, and a port one of them holds
# can't be listened on when the daemon starts later.
FREE_PORTS = (20000, 32767)


def free_port():
    for _ in range(200):
        port = random.randint(*FREE_PORTS)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            try:
                probe.bind(("", port))
            except OSError:
                continue
            return port
    raise OSError("no free port from %d to %d" % FREE_PORTS)


def data_folder(root):
    return Path(root) / plumeclient.read_config_option(ORGANISATION_OPTION) \
        / plumeclient.read_config_option(PRODUCT_OPTION)


def write_settings(root, port):
    """Writes the daemon's settings below the data root; returns its data folder."""
    folder = data_folder(root)
    folder.mkdir(parents=True, exist_ok=True)
    # No router and no PIN service to talk to here.
    (folder / "settings.ini").write_text(
        "[server]\nport=%d\nuse.auto.map=false\nuse.pin=false\n" % port, encoding="utf-8")
    return folder


def wait_listening(port, process, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.1)
    return False


class DaemonError(Exception):
    """The daemon did not start listening; the message carries what it said."""


class Daemon:
    """The daemon on `root`, listening on `port` once start() returned; ended with SIGTERM."""

    def __init__(self, program, root, port, platform=TEST_PLATFORM):
        self.root = Path(root)
        self.port = port
        self.folder = write_settings(root, port)
        environment = dict(os.environ)
        environment.update({
            "PLUME_DATA_ROOT": str(root),
            "PLUME_IP_ECHO": "127.0.0.1:1",
            "PLUME_PIN_URL": "http://127.0.0.1:1/proc",
            "PLUME_UPDATE_URL": "https://127.0.0.1:1/version",
        })
        if platform is None:
            environment.pop("QT_QPA_PLATFORM", None)
        else:
            environment.setdefault("QT_QPA_PLATFORM", platform)
        self.output_path = self.root / "daemon-output.txt"
        self.output = open(self.output_path, "ab")
        self.process = subprocess.Popen([program, "-exec"], env=environment,
                                        stdout=self.output, stderr=subprocess.STDOUT)

    def said(self):
        self.output.flush()
        return self.output_path.read_text(encoding="utf-8", errors="replace")[-3000:]

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.output.close()


def start(program, root, seconds=START_SECONDS, port=None, platform=TEST_PLATFORM):
    """Starts the daemon and waits until it listens; raises DaemonError when it does not.

    Without `port` a free one is chosen, and another one when the daemon finds it taken.
    Refuses while a link other than lo or the test's veths is up: the daemon multicasts.
    """
    links = languard.foreign_links()
    if links:
        raise DaemonError("refusing to start the daemon while links other than lo and the"
                          " test's veths are up (%s); run the tests under 'unshare -n'"
                          % ", ".join(links))
    attempts = 1 if port else START_ATTEMPTS
    for _ in range(attempts):
        daemon = Daemon(program, root, port or free_port(), platform)
        if wait_listening(daemon.port, daemon.process, seconds):
            return daemon
        code = daemon.process.poll()
        said = daemon.said()
        daemon.stop()
        taken = code is not None and code != 0 and "port %d" % daemon.port in said
        if not taken:
            break
    raise DaemonError("the daemon does not listen on %d (exit %s): %s"
                      % (daemon.port, code, said))


def tool(arguments, timeout=240):
    done = subprocess.run(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout)
    return done.returncode, done.stdout, done.stderr


def dbus_address_value(text):
    """Escapes a value of a D-Bus address: bytes outside the optionally escaped set as %XX."""
    plain = set(b"-_/.\\*" b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")
    return "".join(chr(byte) if byte in plain else "%%%02x" % byte
                   for byte in text.encode("utf-8"))


def share_folder(data_folder, name, media_type, real_path):
    """Shares a folder the way the desktop manager does: over the daemon's peer D-Bus link.
    Raises DaemonError when the daemon refuses."""
    address = "unix:path=" + dbus_address_value(str(Path(data_folder) / "run" / "control"))
    code, out, err = tool([
        "dbus-send", "--peer=" + address, "--print-reply", "/files",
        "taro.FileRegistry.createBinding", "string:" + name, "string:" + media_type,
        "string:" + str(real_path), "boolean:true", "array:string:"], timeout=30)
    if not (code == 0 and b"boolean true" in out):
        raise DaemonError("createBinding over D-Bus: %r %r" % (out, err.decode(errors="replace")))


def unshare_folder(data_folder, name):
    """Stops sharing a folder the way the desktop manager does. Raises DaemonError when the
    daemon refuses."""
    address = "unix:path=" + dbus_address_value(str(Path(data_folder) / "run" / "control"))
    code, out, err = tool([
        "dbus-send", "--peer=" + address, "--print-reply", "/files",
        "taro.FileRegistry.removeBinding", "string:" + name], timeout=30)
    if not (code == 0 and b"boolean true" in out):
        raise DaemonError("removeBinding over D-Bus: %r %r" % (out, err.decode(errors="replace")))


def run_scenario(name, doc, argv, prefix, prepare, scenario, errors=(), platform=TEST_PLATFORM):
    """The main of a daemon test script: takes --daemon and --startup, lets prepare(root) fill
    a fresh data root, starts the daemon on it and runs scenario(daemon, root) for a summary.
    Prints PASS or FAIL under name; returns the exit code. errors are the script's own
    failures, reported like the daemon's. platform as for Daemon."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--startup", type=float, default=START_SECONDS, help="seconds to start listening")
    args = parser.parse_args(argv)

    caught = (DaemonError, OSError, KeyError, ValueError, subprocess.TimeoutExpired) + tuple(errors)
    with tempfile.TemporaryDirectory(prefix=prefix) as root:
        daemon = None
        try:
            prepare(Path(root))
            daemon = start(args.daemon, root, args.startup, platform=platform)
            summary = scenario(daemon, Path(root))
        except caught as exc:
            print("FAIL %s: %s" % (name, exc))
            if daemon is not None:
                print("the daemon said:\n%s" % daemon.said())
            return 1
        finally:
            if daemon is not None:
                daemon.stop()
    print("PASS %s: %s" % (name, summary))
    return 0
