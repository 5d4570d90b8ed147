#!/usr/bin/env python3
"""A software-update server over TLS on 127.0.0.1 for tests.

fakeupdateserver.py --cert-dir DIR --routes FILE [--hits FILE]

Makes DIR/cert.pem and DIR/key.pem (for IP 127.0.0.1) with the openssl tool when they are
missing, listens on a free loopback port and prints "PORT <n>" on its first line. FILE is a
JSON object read anew for every request, mapping a path to its answer:
  status    HTTP status (200)
  location  Location header (redirects)
  body      text body, or
  file      path of the body
  length    false: no Content-Length, the body ends when the connection closes
  truncate  send only this many bytes of a body announced in full, then close
  pace      [bytes, seconds]: send the body in pieces of that size, pausing between them
  stall     after the body sent so far, keep the connection open until the client leaves
Every request path is appended to the hits file, one a line.
"""

import argparse
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time

STALL_LIMIT_SECONDS = 120


def make_certificate(folder):
    cert = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    if not (os.path.exists(cert) and os.path.exists(key)):
        os.makedirs(folder, exist_ok=True)
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-keyout", key, "-out", cert, "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1"],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    routes_file = None
    hits_file = None
    hits_lock = threading.Lock()

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        if self.hits_file:
            with self.hits_lock, open(self.hits_file, "a") as hits:
                hits.write(self.path + "\n")
        with open(self.routes_file) as f:
            routes = json.load(f)
        route = routes.get(self.path)
        if route is None:
            route = {"status": 404, "body": "not found"}
        if "file" in route:
            with open(route["file"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode()
        self.send_response(route.get("status", 200))
        if "location" in route:
            self.send_header("Location", route["location"])
        self.send_header("Content-Type", route.get("type", "application/octet-stream"))
        self.send_header("Connection", "close")
        if route.get("length", True):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if "truncate" in route:
            body = body[:route["truncate"]]
        pace = route.get("pace")
        if pace:
            size, delay = int(pace[0]), float(pace[1])
            for start in range(0, len(body), size):
                self.wfile.write(body[start:start + size])
                self.wfile.flush()
                time.sleep(delay)
        else:
            self.wfile.write(body)
            self.wfile.flush()
        if route.get("stall"):
            self.connection.settimeout(1)
            deadline = time.monotonic() + STALL_LIMIT_SECONDS
            while time.monotonic() < deadline:
                try:
                    if not self.connection.recv(1):
                        break
                except (TimeoutError, OSError) as e:
                    if isinstance(e, ssl.SSLWantReadError) or "timed out" in str(e):
                        continue
                    break
        self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes and closed clients are what some tests are about


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert-dir", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--hits")
    args = parser.parse_args()
    cert, key = make_certificate(args.cert_dir)
    Handler.routes_file = args.routes
    Handler.hits_file = args.hits
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
