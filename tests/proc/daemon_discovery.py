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
import socket
import subprocess
import sys
import tempfile
import urllib.request
from pathlib import Path
from xml.sax.saxutils import escape

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import plumeclient  # noqa: E402
import plumedaemon  # noqa: E402
from daemonscript import Failure, expect, wait_for  # noqa: E402

CLIENT = str(Path(__file__).resolve().parents[1] / "support" / "ssdpclient.py")
OWN, PEER = "10.67.0.1", "10.67.0.2"
# Set, to the peer's namespace, in the run inside the daemon's own namespace.
INSIDE = "PLUME_DISCOVERY_PEER_NS"


# The information service's fixed description, one element per line.
SERVICE_DESCRIPTION = b"""<?xml version="1.0" encoding="UTF-8"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0">
<specVersion>
<major>1</major>
<minor>0</minor>
</specVersion>
<actionList>
<action>
<name>GetInfo</name>
<argumentList>
<argument>
<name>NewType</name>
<direction>in</direction>
<relatedStateVariable>Type</relatedStateVariable>
</argument>
<argument>
<name>ResultName</name>
<direction>out</direction>
<relatedStateVariable>Name</relatedStateVariable>
</argument>
<argument>
<name>ResultAddress</name>
<direction>out</direction>
<relatedStateVariable>Address</relatedStateVariable>
</argument>
<argument>
<name>ResultPort</name>
<direction>out</direction>
<relatedStateVariable>Port</relatedStateVariable>
</argument>
</argumentList>
</action>
</actionList>
<serviceStateTable>
<stateVariable sendEvents="no">
<name>Name</name>
<dataType>string</dataType>
</stateVariable>
<stateVariable sendEvents="no">
<name>Type</name>
<dataType>string</dataType>
</stateVariable>
<stateVariable sendEvents="no">
<name>Port</name>
<dataType>int</dataType>
<defaultValue>0</defaultValue>
</stateVariable>
<stateVariable sendEvents="no">
<name>Address</name>
<dataType>string</dataType>
</stateVariable>
</serviceStateTable>
</scpd>
"""


def element(name, value):
    return "<%s>%s</%s>\n" % (name, escape(value, {'"': "&quot;"}), name)


def server_name():
    """The computer's host name up to its first dot, as the daemon names itself."""
    host = socket.gethostname()
    return host[:host.index(".")] if host.find(".") > 0 else host


def expected_description(uuid, version, scpd_name):
    """The device description the shipped options call for, one element per line."""
    option = plumeclient.read_config_option
    service = option("dev.service")
    domain = option("dev.domain")
    domain = domain.replace(".", "-") if domain else "upnp-net"
    model = option("dev.model.name") or service
    text = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<root xmlns="urn:schemas-upnp-org:device-1-0">\n'
            "<specVersion>\n<major>1</major>\n<minor>0</minor>\n</specVersion>\n<device>\n")
    text += element("deviceType", "urn:%s:device:%s:1" % (domain, service or "Server"))
    text += element("friendlyName", "%s [%s]" % (model, server_name()))
    for name, value in (("manufacturer", option("dev.manufacturer.name")),
                        ("manufacturerURL", option("dev.manufacturer.url")),
                        ("modelDescription", option("dev.model.desc")),
                        ("modelName", model), ("modelNumber", version), ("UDN", uuid)):
        if value:
            text += element(name, value)
    text += "<serviceList>\n<service>\n"
    text += element("serviceType", "urn:%s:service:ServiceInfo:1" % domain)
    text += element("serviceId", "urn:%s:serviceId:ServiceInfo" % domain)
    text += element("SCPDURL", scpd_name)
    text += element("controlURL", "/control")
    text += element("eventSubURL", "/eventing")
    text += "</service>\n</serviceList>\n</device>\n</root>\n"
    return text.encode("utf-8")


def daemon_version(port):
    """The version the daemon states on its index page."""
    page = urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=10).read().decode()
    found = re.search(r"\] v([^<]+)</center>", page)
    expect(found, "no version on the index page: %r" % page)
    return found.group(1)


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def peer(namespace, *arguments):
    done = subprocess.run(["ip", "netns", "exec", namespace, "python3", CLIENT] + list(arguments),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if done.returncode != 0:
        raise Failure("ssdp client %s: %s" % (arguments[0], done.stderr.decode()))
    return json.loads(done.stdout)


def main():
    return main_in_own_lan(__file__, inside)


def main_in_own_lan(script, inside_lan):
    """The main of a script that runs again inside a LAN of its own: there it calls
    inside_lan(daemon, peer namespace), here it starts the LAN and the script in it."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    args = parser.parse_args()
    if os.environ.get(INSIDE):
        return inside_lan(args.daemon, os.environ[INSIDE])
    return run_in_own_lan(script, args.daemon)


def run_in_own_lan(script, program):
    """Runs `script --daemon program` in the first of two fresh namespaces joined by a veth
    pair, OWN on its side and PEER on the other; INSIDE names the peer's namespace to it.
    Returns its exit code."""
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
        environment = dict(os.environ, PLUME_TEST_LINKS=own_link, PLUME_TEST_PEER_LINK=peer_link)
        environment[INSIDE] = peer_ns
        done = subprocess.run(["ip", "netns", "exec", own_ns, sys.executable,
                               str(Path(script).resolve()), "--daemon", program],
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
        left = sorted(str(path) for path in temp.rglob("*") if not path.is_dir())
        expect(not left, "the daemon left files in %s: %r" % (temp, left))
    return 0


def logged_calls(calls):
    """The calls the stand-in library logged so far; none while it has not made its log."""
    try:
        return calls.read_text().splitlines()
    except FileNotFoundError:
        return []


def check(daemon, calls, temp, namespace, root):
    # The daemon registers once it serves, which a loaded machine may make come later.
    lines = wait_for(lambda: logged_calls(calls), lambda seen: any(line.endswith("callback=set") for line in seen), 60,
                     "the DNS-SD registration")
    expect(lines == ["register flags=0 interface=0 name=(null) type=_plume._tcp domain=(null) "
                     "host=(null) port=%04x txt=0,(null) callback=set" % daemon.port],
           "dns-sd calls: %r" % lines)
    settings = (plumedaemon.data_folder(root) / "settings.ini").read_text()
    uuid = re.search(r"^uuid=(.*)$", settings, re.M).group(1).strip()
    out = tempfile.mkdtemp(dir=root)
    os.chmod(out, 0o777)
    found = peer(namespace, "search", PEER, "upnp:rootdevice", out)
    description = Path(out, "description.xml").read_bytes()
    # The descriptions are served from memory: a daemon killed at any time leaves no file.
    written = sorted(str(path) for path in temp.rglob("*") if not path.is_dir())
    expect(not written, "the daemon wrote files in %s: %r" % (temp, written))
    # LOCATION names the description, whose SCPDURL names the service description beside it.
    description_name = found["LOCATION"].rsplit("/", 1)[1]
    scpd = re.search(rb"<SCPDURL>([^<]*)</SCPDURL>", description)
    expect(scpd is not None, "the description names no service description")
    scpd_name = scpd.group(1).decode()
    expect(re.fullmatch(r"[0-9A-Za-z]{6}\.xml", description_name)
           and re.fullmatch(r"[0-9A-Za-z]{6}\.xml", scpd_name) and scpd_name != description_name,
           "description %r and service description %r" % (description_name, scpd_name))
    expected = expected_description(uuid, daemon_version(daemon.port), scpd_name)
    expect(description == expected,
           "the served description differs from the expected one:\n%s\nexpected:\n%s"
           % (description.decode(errors="replace"), expected.decode()))
    expect(Path(out, "scpd.xml").read_bytes() == SERVICE_DESCRIPTION,
           "the served service description differs from the expected one:\n%s"
           % Path(out, "scpd.xml").read_text(errors="replace"))
    service_type = re.search(rb"<serviceType>([^<]*)</serviceType>", description).group(1).decode()
    info = peer(namespace, "getinfo", found["CONTROL"], service_type, "PlumeServer")
    expect(info["status"] == 200 and info["values"]["ResultPort"] == str(daemon.port)
           and info["values"]["ResultName"] == server_name() and info["values"]["ResultAddress"],
           "GetInfo: %r" % info)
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
