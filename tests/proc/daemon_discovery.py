#!/usr/bin/env python3
"""The real daemon announces itself on a LAN of the test's own: DNS-SD through a recording
stand-in library, and the UPnP information device found from another namespace.

    python3 daemon_discovery.py --daemon PATH

Exit 0 on success, 1 on failure.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import plumedaemon  # noqa: E402

CLIENT = str(Path(__file__).resolve().parents[1] / "support" / "ssdpclient.py")
OWN, PEER = "10.67.0.1", "10.67.0.2"
# Set, to the peer's namespace, in the run inside the daemon's own namespace.
INSIDE = "PLUME_DISCOVERY_PEER_NS"


class Failure(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failure(what)


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def peer(namespace, *arguments):
    done = subprocess.run(["ip", "netns", "exec", namespace, "python3", CLIENT] + list(arguments),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if done.returncode != 0:
        raise Failure("ssdp client %s: %s" % (arguments[0], done.stderr.decode()))
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    args = parser.parse_args()
    if os.environ.get(INSIDE):
        return inside(args.daemon, os.environ[INSIDE])
    # Both ends in namespaces of the test's own: nothing joins the namespace the tests run in,
    # where a link of this test would stop other tests' servers.
    tag = "%d" % (os.getpid() % 100000)
    own_ns, peer_ns = "plumedisc%sa" % tag, "plumedisc%sb" % tag
    own_link, peer_link = "pd%sa" % tag, "pd%sb" % tag
    run("ip", "netns", "add", own_ns)
    try:
        run("ip", "netns", "add", peer_ns)
        run("ip", "link", "add", own_link, "netns", own_ns, "type", "veth",
            "peer", "name", peer_link, "netns", peer_ns)
        for namespace, link, address in ((own_ns, own_link, OWN), (peer_ns, peer_link, PEER)):
            run("ip", "-n", namespace, "link", "set", "lo", "up")
            run("ip", "-n", namespace, "addr", "add", address + "/24", "dev", link)
            run("ip", "-n", namespace, "link", "set", link, "up")
        environment = dict(os.environ, PLUME_TEST_LINKS=own_link)
        environment[INSIDE] = peer_ns
        done = subprocess.run(["ip", "netns", "exec", own_ns, sys.executable,
                               str(Path(__file__).resolve()), "--daemon", args.daemon],
                              env=environment)
        return done.returncode
    finally:
        subprocess.run(["ip", "netns", "del", own_ns], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "netns", "del", peer_ns], stderr=subprocess.DEVNULL)


def inside(program, namespace):
    fake = Path(program).parent / "tests" / "libfakednssd.so"
    with tempfile.TemporaryDirectory() as root:
        calls = Path(root) / "dnssd.log"
        temp = Path(root) / "tmp"
        temp.mkdir()
        os.chmod(root, 0o755)
        os.environ.update({"PLUME_DNSSD_LIBRARY": str(fake), "FAKE_DNSSD_LOG": str(calls),
                           "TMPDIR": str(temp)})
        daemon = plumedaemon.start(program, root)
        try:
            check(daemon, calls, temp, namespace, root)
        finally:
            daemon.stop()
        expect(not list(temp.glob("*.xml")), "the description files outlive the daemon")
    return 0


def check(daemon, calls, temp, namespace, root):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and len(list(temp.glob("*.xml"))) < 2:
        time.sleep(0.2)
    expect(len(list(temp.glob("*.xml"))) == 2, "no description files in %s" % temp)
    lines = calls.read_text().splitlines()
    expect(lines == ["register flags=0 interface=0 name=(null) type=_plume._tcp domain=(null) "
                     "host=(null) port=%04x txt=0,(null) callback=set" % daemon.port],
           "dns-sd calls: %r" % lines)
    settings = (plumedaemon.data_folder(root) / "settings.ini").read_text()
    uuid = re.search(r"^uuid=(.*)$", settings, re.M).group(1).strip()
    out = tempfile.mkdtemp(dir=root)
    os.chmod(out, 0o777)
    found = peer(namespace, "search", PEER, "upnp:rootdevice", out)
    description = Path(out, "description.xml").read_bytes()
    served = temp / found["LOCATION"].rsplit("/", 1)[1]
    expect(description == served.read_bytes(), "the served description differs from its file")
    expect(b"<UDN>" + uuid.encode() + b"</UDN>\n" in description, "UDN is not server/uuid")
    scpd_name = re.search(rb"<SCPDURL>([^<]*)</SCPDURL>", description).group(1).decode()
    expect("/" not in scpd_name, "SCPDURL is not a bare file name")
    expect(Path(out, "scpd.xml").read_bytes() == (temp / scpd_name).read_bytes(),
           "the served service description differs from its file")
    service_type = re.search(rb"<serviceType>([^<]*)</serviceType>", description).group(1).decode()
    info = peer(namespace, "getinfo", found["CONTROL"], service_type, "PlumeServer")
    expect(info["status"] == 200 and info["values"]["ResultPort"] == str(daemon.port)
           and info["values"]["ResultAddress"], "GetInfo: %r" % info)
    empty = peer(namespace, "getinfo", found["CONTROL"], service_type, "")
    expect(empty["values"].get("errorCode") == "402", "empty NewType: %r" % empty)
    other = peer(namespace, "getinfo", found["CONTROL"], service_type, "Other")
    expect(other["values"].get("errorCode") == "600", "other NewType: %r" % other)

    listener = subprocess.Popen(["ip", "netns", "exec", namespace, "python3", CLIENT, "byebye",
                                 PEER, "upnp:rootdevice", "15"], stdout=subprocess.PIPE)
    expect(listener.stdout.readline().strip() == b"listening", "byebye listener did not start")
    daemon.stop()
    said = listener.communicate(timeout=30)[0].decode()
    expect(listener.returncode == 0 and uuid in said, "no byebye: %r" % said)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as failure:
        print("FAIL: %s" % failure, file=sys.stderr)
        sys.exit(1)
