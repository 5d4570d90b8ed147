#!/usr/bin/env python3
"""An independent SSDP/UPnP client for tests (standard library only).

search ADDRESS ST OUTDIR   M-SEARCH from ADDRESS; saves the description and the SCPD of the
                           first answer in OUTDIR and prints the answer's headers as JSON.
getinfo CONTROL SERVICETYPE NEWTYPE
                           calls GetInfo; prints {"status", "values"} or the UPnP fault as JSON.
byebye ADDRESS NT SECONDS  waits for "ssdp:byebye" of NT; prints its USN.
"""
import json
import socket
import struct
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

GROUP = "239.255.255.250"
PORT = 1900
# Until an answer to a search: a deadline for a loaded machine, not a window.
SEARCH_SECONDS = 30.0
# A search goes out again this often until answered, as UDP may lose it.
RESEND_SECONDS = 3.0


def headers_of(data):
    lines = data.decode("utf-8", "replace").split("\r\n")
    result = {}
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if sep:
            result[name.strip().upper()] = value.strip()
    return lines[0], result


def search(address, st, outdir):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, 0))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
    message = ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
               'MAN: "ssdp:discover"\r\nMX: 1\r\nST: %s\r\n\r\n' % st).encode()
    deadline = time.monotonic() + SEARCH_SECONDS
    resend = time.monotonic()
    others = []
    while time.monotonic() < deadline:
        if time.monotonic() >= resend:
            sock.sendto(message, (GROUP, PORT))
            resend = time.monotonic() + RESEND_SECONDS
        sock.settimeout(max(0.1, min(deadline, resend) - time.monotonic()))
        try:
            data, _ = sock.recvfrom(8192)
        except socket.timeout:
            continue
        status, headers = headers_of(data)
        if not status.startswith("HTTP/1.1 200") or headers.get("ST") != st:
            others.append(status)
            continue
        location = headers["LOCATION"]
        description = urllib.request.urlopen(location, timeout=5).read()
        with open(outdir + "/description.xml", "wb") as f:
            f.write(description)
        root = ET.fromstring(description)
        ns = {"d": "urn:schemas-upnp-org:device-1-0"}
        scpd_url = urllib.parse.urljoin(location, root.find(".//d:service/d:SCPDURL", ns).text)
        control = urllib.parse.urljoin(location, root.find(".//d:service/d:controlURL", ns).text)
        with open(outdir + "/scpd.xml", "wb") as f:
            f.write(urllib.request.urlopen(scpd_url, timeout=5).read())
        headers["CONTROL"] = control
        print(json.dumps(headers))
        return 0
    print("no answer for %s within %g s; other datagrams: %r" % (st, SEARCH_SECONDS, others),
          file=sys.stderr)
    return 1


def getinfo(control, service_type, new_type):
    body = ('<?xml version="1.0" encoding="utf-8"?>'
            '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:GetInfo xmlns:u="%s"><NewType>%s</NewType></u:GetInfo></s:Body></s:Envelope>'
            % (service_type, new_type)).encode()
    request = urllib.request.Request(control, data=body, method="POST", headers={
        "Content-Type": 'text/xml; charset="utf-8"',
        "SOAPACTION": '"%s#GetInfo"' % service_type})
    try:
        answer = urllib.request.urlopen(request, timeout=5)
        status, text = answer.status, answer.read()
    except urllib.error.HTTPError as error:
        status, text = error.code, error.read()
    root = ET.fromstring(text)
    values = {}
    for element in root.iter():
        tag = element.tag.split("}")[-1]
        if tag in ("ResultName", "ResultAddress", "ResultPort", "errorCode"):
            values[tag] = element.text or ""
    print(json.dumps({"status": status, "values": values}))
    return 0


def byebye(address, nt, seconds):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", PORT))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(address)))
    print("listening", flush=True)
    deadline = time.time() + float(seconds)
    while time.time() < deadline:
        sock.settimeout(max(0.1, deadline - time.time()))
        try:
            data, _ = sock.recvfrom(8192)
        except socket.timeout:
            break
        status, headers = headers_of(data)
        if status.startswith("NOTIFY") and headers.get("NTS") == "ssdp:byebye" \
                and headers.get("NT") == nt:
            print("byebye " + headers.get("USN", ""), flush=True)
            return 0
    return 1


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    sys.exit({"search": search, "getinfo": getinfo, "byebye": byebye}[command](*args))
