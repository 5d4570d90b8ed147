"""A fake UPnP Internet Gateway Device for the control-point tests, standard library only.

Runs inside a test's own network namespace on one address. It answers M-SEARCH, announces
itself with NOTIFY on command, serves an IGD tree (a WANIPConnection two levels down beside a
WANPPPConnection), answers SOAP actions from a scenario file and takes GENA subscriptions.

Every request it gets is written to stdout as one JSON line; commands come one per line on
stdin: "alive", "byebye", "notify VARIABLE VALUE [SID]", "release", "quit".

Scenario (JSON): deviceVersion (1), otherType (a device type announced instead of the IGD),
maxAge (1800), subscriptionSeconds (1800), descriptionPadding (bytes of comment added to the
description), layout ("one"; "twoInOneDevice": a second WANIPConnection in the connection device;
"twoDevices": a second WANConnectionDevice with its own WANIPConnection), missingActions (names
left out of the connection services' SCPD), actions {name: answer | [answer, ...]} where an
answer is {"out": [[name, value], ...]} | {"error": [code, text]} | {"silent": true}; a list is
answered in order, its last answer repeating. An answer with "hold": true is given only after the
command "release" (at most a minute later), so a test can act while the action is outstanding.
"""

import argparse
import http.server
import json
import os
import socket
import struct
import sys
import threading
import time
import uuid

import languard

SSDP_GROUP = "239.255.255.250"
SSDP_PORT = 1900
UPNP = "urn:schemas-upnp-org"

out_lock = threading.Lock()


def record(**entry):
    with out_lock:
        sys.stdout.write(json.dumps(entry) + "\n")
        sys.stdout.flush()


class Router:
    def __init__(self, address, scenario):
        self.address = address
        self.scenario = scenario
        self.version = int(scenario.get("deviceVersion", 1))
        self.max_age = int(scenario.get("maxAge", 1800))
        self.udns = [f"uuid:{uuid.uuid4()}" for _ in range(4)]
        self.layout = scenario.get("layout", "one")
        self.answered = {}  # action -> how many times answered
        self.subscriptions = {}  # SID -> callback URL
        self.port = 0
        self.lock = threading.Lock()
        self.released = threading.Event()

    # --- the tree -------------------------------------------------------------------------

    def root_type(self):
        return self.scenario.get("otherType") or f"{UPNP}:device:InternetGatewayDevice:{self.version}"

    def devices(self):
        """(udn, device type, [(service type, id, name)]) of the tree, root first."""
        v = self.version
        if self.scenario.get("otherType"):
            return [(self.udns[0], self.root_type(), [])]
        ip = (f"{UPNP}:service:WANIPConnection:{v}", "urn:upnp-org:serviceId:WANIPConn1", "ip")
        connection = [(f"{UPNP}:service:WANPPPConnection:1", "urn:upnp-org:serviceId:WANPPPConn1", "ppp"), ip]
        if self.layout == "twoInOneDevice":
            connection.append((ip[0], "urn:upnp-org:serviceId:WANIPConn2", "ip2"))
        tree = [
            (self.udns[0], self.root_type(),
             [(f"{UPNP}:service:Layer3Forwarding:1", "urn:upnp-org:serviceId:L3Forwarding1", "l3f")]),
            (self.udns[1], f"{UPNP}:device:WANDevice:{v}",
             [(f"{UPNP}:service:WANCommonInterfaceConfig:1", "urn:upnp-org:serviceId:WANCommonIFC1",
               "common")]),
            (self.udns[2], f"{UPNP}:device:WANConnectionDevice:{v}", connection),
        ]
        if self.layout == "twoDevices":
            tree.append((self.udns[3], f"{UPNP}:device:WANConnectionDevice:{v}",
                         [(ip[0], "urn:upnp-org:serviceId:WANIPConn2", "ip2")]))
        return tree

    def answer(self, action):
        answer = self.scenario.get("actions", {}).get(action)
        if isinstance(answer, list):
            with self.lock:
                index = self.answered.get(action, 0)
                self.answered[action] = index + 1
            answer = answer[min(index, len(answer) - 1)] if answer else None
        return answer

    def service_type(self, name):
        for _, _, services in self.devices():
            for service_type, _, service_name in services:
                if service_name == name:
                    return service_type
        return None

    def description(self):
        def device_xml(index):
            udn, device_type, services = self.devices()[index]
            service_list = "".join(
                f"<service><serviceType>{t}</serviceType><serviceId>{i}</serviceId>"
                f"<SCPDURL>/{n}.xml</SCPDURL><controlURL>/ctl/{n}</controlURL>"
                f"<eventSubURL>/evt/{n}</eventSubURL></service>" for t, i, n in services)
            inner = ""
            if index < 2 and index + 1 < len(self.devices()):
                children = [index + 1] if index == 0 else list(range(2, len(self.devices())))
                inner = "<deviceList>" + "".join(device_xml(i) for i in children) + "</deviceList>"
            return (f"<device><deviceType>{device_type}</deviceType>"
                    f"<friendlyName>Fake router {index}</friendlyName>"
                    f"<manufacturer>Test</manufacturer><modelName>Fake</modelName>"
                    f"<UDN>{udn}</UDN><serviceList>{service_list}</serviceList>{inner}</device>")
        padding = int(self.scenario.get("descriptionPadding", 0))
        comment = f"<!-- {'x' * padding} -->" if padding else ""
        return (f'<?xml version="1.0"?>{comment}<root xmlns="urn:schemas-upnp-org:device-1-0">'
                f"<specVersion><major>1</major><minor>0</minor></specVersion>"
                f"{device_xml(0)}</root>").encode()

    def scpd(self, name):
        if name in ("ip", "ip2", "ppp"):
            variables = [("ExternalIPAddress", "string", "yes"),
                         ("ConnectionStatus", "string", "yes"),
                         ("ConnectionType", "string", "no"),
                         ("PortMappingNumberOfEntries", "ui2", "yes"),
                         ("RemoteHost", "string", "no"), ("ExternalPort", "ui2", "no"),
                         ("InternalPort", "ui2", "no"), ("PortMappingProtocol", "string", "no"),
                         ("InternalClient", "string", "no"),
                         ("PortMappingEnabled", "boolean", "no"),
                         ("PortMappingDescription", "string", "no"),
                         ("PortMappingLeaseDuration", "ui4", "no")]
            variables += [("PossibleConnectionTypes", "string", "no"),
                          ("LastConnectionError", "string", "no"),
                          ("Uptime", "ui4", "no")]
            mapping_key = [("NewRemoteHost", "in", "RemoteHost"),
                           ("NewExternalPort", "in", "ExternalPort"),
                           ("NewProtocol", "in", "PortMappingProtocol")]
            actions = {
                "GetConnectionTypeInfo": [("NewConnectionType", "out", "ConnectionType"),
                                          ("NewPossibleConnectionTypes", "out",
                                           "PossibleConnectionTypes")],
                "RequestConnection": [],
                "GetExternalIPAddress": [("NewExternalIPAddress", "out", "ExternalIPAddress")],
                "GetStatusInfo": [("NewConnectionStatus", "out", "ConnectionStatus"),
                                  ("NewLastConnectionError", "out", "LastConnectionError"),
                                  ("NewUptime", "out", "Uptime")],
                "GetSpecificPortMappingEntry": mapping_key + [
                    ("NewInternalPort", "out", "InternalPort"),
                    ("NewInternalClient", "out", "InternalClient"),
                    ("NewEnabled", "out", "PortMappingEnabled"),
                    ("NewPortMappingDescription", "out", "PortMappingDescription"),
                    ("NewLeaseDuration", "out", "PortMappingLeaseDuration")],
                "DeletePortMapping": mapping_key,
                "AddPortMapping": [("NewRemoteHost", "in", "RemoteHost"),
                                   ("NewExternalPort", "in", "ExternalPort"),
                                   ("NewProtocol", "in", "PortMappingProtocol"),
                                   ("NewInternalPort", "in", "InternalPort"),
                                   ("NewInternalClient", "in", "InternalClient"),
                                   ("NewEnabled", "in", "PortMappingEnabled"),
                                   ("NewPortMappingDescription", "in", "PortMappingDescription"),
                                   ("NewLeaseDuration", "in", "PortMappingLeaseDuration")],
            }
            for missing in self.scenario.get("missingActions", []):
                actions.pop(missing, None)
        else:
            variables = [("DefaultConnectionService", "string", "yes")]
            actions = {"GetDefaultConnectionService":
                       [("NewDefaultConnectionService", "out", "DefaultConnectionService")]}
        action_xml = "".join(
            f"<action><name>{a}</name><argumentList>" + "".join(
                f"<argument><name>{n}</name><direction>{d}</direction>"
                f"<relatedStateVariable>{r}</relatedStateVariable></argument>"
                for n, d, r in arguments) + "</argumentList></action>"
            for a, arguments in actions.items())
        variable_xml = "".join(
            f'<stateVariable sendEvents="{e}"><name>{n}</name><dataType>{t}</dataType>'
            f"</stateVariable>" for n, t, e in variables)
        return (f'<?xml version="1.0"?><scpd xmlns="urn:schemas-upnp-org:service-1-0">'
                f"<specVersion><major>1</major><minor>0</minor></specVersion>"
                f"<actionList>{action_xml}</actionList>"
                f"<serviceStateTable>{variable_xml}</serviceStateTable></scpd>").encode()

    # --- SSDP ------------------------------------------------------------------------------

    def location(self):
        return f"http://{self.address}:{self.port}/desc.xml"

    def targets(self):
        """(NT, USN) pairs this device announces."""
        pairs = [("upnp:rootdevice", f"{self.udns[0]}::upnp:rootdevice")]
        for udn, device_type, services in self.devices():
            pairs.append((udn, udn))
            pairs.append((device_type, f"{udn}::{device_type}"))
            for service_type, _, _ in services:
                pairs.append((service_type, f"{udn}::{service_type}"))
        return pairs

    def matches(self, st):
        """The (ST, USN) answers to a search target."""
        if st == "ssdp:all":
            return self.targets()
        answers = []
        for nt, usn in self.targets():
            if nt == st:
                answers.append((st, usn))
            elif nt.startswith("urn:") and st.startswith("urn:"):
                head, _, version = nt.rpartition(":")
                st_head, _, st_version = st.rpartition(":")
                if head == st_head and st_version.isdigit() and int(st_version) <= int(version):
                    answers.append((st, usn.rsplit("::", 1)[0] + "::" + st))
        return answers

    def ssdp_socket(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("", SSDP_PORT))
        membership = struct.pack("4s4s", socket.inet_aton(SSDP_GROUP),
                                 socket.inet_aton(self.address))
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(self.address))
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
        return sock

    def serve_ssdp(self, sock):
        while True:
            data, sender = sock.recvfrom(65535)
            lines = data.decode("utf-8", "replace").split("\r\n")
            if not lines[0].startswith("M-SEARCH"):
                continue
            headers = {}
            for line in lines[1:]:
                name, sep, value = line.partition(":")
                if sep:
                    headers[name.strip().upper()] = value.strip()
            record(kind="msearch", sender=sender[0], line=lines[0], headers=headers)
            if headers.get("MAN") != '"ssdp:discover"':
                continue
            for st, usn in self.matches(headers.get("ST", "")):
                answer = (f"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age={self.max_age}\r\n"
                          f"EXT:\r\nLOCATION: {self.location()}\r\nSERVER: Fake/1 UPnP/1.0 Fake/1\r\n"
                          f"ST: {st}\r\nUSN: {usn}\r\n\r\n")
                sock.sendto(answer.encode(), sender)

    def announce(self, sock, nts):
        for nt, usn in self.targets():
            message = f"NOTIFY * HTTP/1.1\r\nHOST: {SSDP_GROUP}:{SSDP_PORT}\r\nNT: {nt}\r\nNTS: {nts}\r\nUSN: {usn}\r\n"
            if nts == "ssdp:alive":
                message += (f"CACHE-CONTROL: max-age={self.max_age}\r\nLOCATION: {self.location()}\r\n"
                            f"SERVER: Fake/1 UPnP/1.0 Fake/1\r\n")
            sock.sendto((message + "\r\n").encode(), (SSDP_GROUP, SSDP_PORT))
        record(kind="announced", nts=nts)

    # --- GENA ------------------------------------------------------------------------------

    def send_event(self, variable, value, sid=None):
        with self.lock:
            if not self.subscriptions:
                record(kind="notify-sent", status=0, error="no subscription")
                return
            known_sid, callback = next(iter(self.subscriptions.items()))
        sid = sid or known_sid
        body = (f'<?xml version="1.0"?><e:propertyset xmlns:e="urn:schemas-upnp-org:event-1-0">'
                f"<e:property><{variable}>{value}</{variable}></e:property></e:propertyset>").encode()
        url = callback.strip("<>")
        host_port, _, path = url[len("http://"):].partition("/")
        host, _, port = host_port.partition(":")
        request = (f"NOTIFY /{path} HTTP/1.1\r\nHOST: {host_port}\r\n"
                   f'CONTENT-TYPE: text/xml; charset="utf-8"\r\nNT: upnp:event\r\n'
                   f"NTS: upnp:propchange\r\nSID: {sid}\r\nSEQ: 0\r\n"
                   f"CONTENT-LENGTH: {len(body)}\r\n\r\n").encode() + body
        try:
            with socket.create_connection((host, int(port or 80)), timeout=10) as conn:
                conn.sendall(request)
                answer = b""
                while b"\r\n" not in answer:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
            status = int(answer.split(b" ")[1]) if answer.startswith(b"HTTP/") else 0
            record(kind="notify-sent", sid=sid, status=status)
        except OSError as error:
            record(kind="notify-sent", sid=sid, status=0, error=str(error))


def make_handler(router):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, body=b"", headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            record(kind="get", path=self.path)
            if self.path == "/desc.xml":
                self.reply(200, router.description(), [("Content-Type", 'text/xml; charset="utf-8"')])
            elif self.path.endswith(".xml") and router.service_type(self.path[1:-4]):
                self.reply(200, router.scpd(self.path[1:-4]), [("Content-Type", "text/xml")])
            else:
                self.reply(404)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode("utf-8", "replace")
            soap_action = self.headers.get("SOAPACTION", "")
            action = soap_action.strip('"').partition("#")[2]
            # The argument elements in the order they came.
            args = []
            start = body.find(f":{action}")
            if start >= 0:
                inner = body[body.index(">", start) + 1:body.rfind(f"</")]
                position = 0
                while True:
                    open_at = inner.find("<", position)
                    if open_at < 0 or inner.startswith("</", open_at):
                        break
                    name_end = inner.index(">", open_at)
                    name = inner[open_at + 1:name_end].rstrip("/")
                    if inner[name_end - 1] == "/":
                        args.append([name, ""])
                        position = name_end + 1
                        continue
                    close_at = inner.index(f"</{name}>", name_end)
                    args.append([name, inner[name_end + 1:close_at]])
                    position = close_at + len(name) + 3
            record(kind="soap", path=self.path, soapaction=soap_action, action=action, args=args,
                   contentType=self.headers.get("Content-Type", ""))
            answer = router.answer(action)
            service_type = router.service_type(self.path.rpartition("/")[2]) or ""
            if answer is None:
                answer = {"error": [401, "Invalid Action"]}
            if answer.get("silent"):
                time.sleep(3600)
                return
            if answer.get("hold"):
                router.released.wait(60)
                record(kind="released", action=action)
            if "error" in answer:
                code, text = answer["error"]
                body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                        's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault>'
                        "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                        '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0">'
                        f"<errorCode>{code}</errorCode><errorDescription>{text}</errorDescription>"
                        "</UPnPError></detail></s:Fault></s:Body></s:Envelope>")
                self.reply(500, body.encode(), [("Content-Type", 'text/xml; charset="utf-8"')])
                return
            values = "".join(f"<{n}>{v}</{n}>" for n, v in answer.get("out", []))
            body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                    's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                    f'<u:{action}Response xmlns:u="{service_type}">{values}</u:{action}Response>'
                    "</s:Body></s:Envelope>")
            self.reply(200, body.encode(), [("Content-Type", 'text/xml; charset="utf-8"')])

        def do_SUBSCRIBE(self):
            sid = self.headers.get("SID")
            record(kind="subscribe", path=self.path, callback=self.headers.get("CALLBACK"),
                   nt=self.headers.get("NT"), sid=sid, timeout=self.headers.get("TIMEOUT"))
            seconds = int(router.scenario.get("subscriptionSeconds", 1800))
            with router.lock:
                if sid:
                    if sid not in router.subscriptions:
                        self.reply(412)
                        return
                else:
                    sid = f"uuid:{uuid.uuid4()}"
                    router.subscriptions[sid] = self.headers.get("CALLBACK", "")
            self.reply(200, b"", [("SID", sid), ("TIMEOUT", f"Second-{seconds}")])

        def do_UNSUBSCRIBE(self):
            record(kind="unsubscribe", path=self.path, sid=self.headers.get("SID"))
            self.reply(200)

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--address", required=True)
    parser.add_argument("--scenario", required=True)
    options = parser.parse_args()
    languard.refuse_foreign_links()
    with open(options.scenario, encoding="utf-8") as f:
        scenario = json.load(f)
    router = Router(options.address, scenario)
    server = http.server.ThreadingHTTPServer((options.address, 0), make_handler(router))
    server.daemon_threads = True
    router.port = server.server_address[1]
    ssdp = router.ssdp_socket()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=router.serve_ssdp, args=(ssdp,), daemon=True).start()
    record(kind="ready", port=router.port, udns=router.udns, location=router.location())
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        if words[0] == "alive":
            router.announce(ssdp, "ssdp:alive")
        elif words[0] == "byebye":
            router.announce(ssdp, "ssdp:byebye")
        elif words[0] == "release":
            router.released.set()
        elif words[0] == "notify" and len(words) >= 3:
            threading.Thread(target=router.send_event,
                             args=(words[1], words[2], words[3] if len(words) > 3 else None),
                             daemon=True).start()
    os._exit(0)


if __name__ == "__main__":
    main()
