#!/usr/bin/env python3
"""Checks the outside protocol client without the daemon.

Sealing and opening are checked against the openssl tool in both directions; the request
flow runs against a small stand-in daemon on 127.0.0.1 that holds the private keys.
"""

import base64
import datetime
import gzip
import http.server
import json
import math
import os
import re
import secrets
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.dont_write_bytecode = True  # keep the source tree clean

import plumeclient as pc  # noqa: E402

CLIENT_SCRIPT = HERE / "plumeclient.py"
TMP = None


def setUpModule():
    global TMP
    TMP = tempfile.TemporaryDirectory(prefix="plumeclient-")


def tearDownModule():
    TMP.cleanup()


def tmp_path(name):
    return Path(TMP.name) / name


def openssl(*args, data=None):
    result = subprocess.run(
        ["openssl", *args], input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    if result.returncode != 0:
        message = result.stderr.decode(errors="replace")
        raise RuntimeError("openssl %s: %s" % (" ".join(args), message))
    return result.stdout


# ---------------------------------------------------------------------------------------------
# The private holder's side, for openssl and the stand-in daemon only.


def _der_length(n):
    if n < 0x80:
        return bytes([n])
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(raw)]) + raw


def _der_int(value):
    raw = value.to_bytes(value.bit_length() // 8 + 1, "big")
    return b"\x02" + _der_length(len(raw)) + raw


def _factor(n, e, d):
    """p and q of n from a matching exponent pair."""
    k = d * e - 1
    t = 0
    while k % 2 == 0:
        k //= 2
        t += 1
    for g in range(2, 1000):
        y = pow(g, k, n)
        if y in (1, n - 1):
            continue
        for _ in range(t):
            x = y * y % n
            if x == 1:
                p = math.gcd(y - 1, n)
                return p, n // p
            if x == n - 1:
                break
            y = x
    raise ValueError("exponents do not match the modulus")


class PrivateKey:
    def __init__(self, n, e, d):
        self.n, self.e, self.d = n, e, d
        self.size = (n.bit_length() + 7) // 8
        self.public = pc.RsaPublicKey(n, e)

    def pem(self):
        p, q = _factor(self.n, self.e, self.d)
        fields = [0, self.n, self.e, self.d, p, q]
        fields += [self.d % (p - 1), self.d % (q - 1), pow(q, -1, p)]
        body = b"".join(_der_int(v) for v in fields)
        der = b"\x30" + _der_length(len(body)) + body
        text = base64.encodebytes(der).decode("ascii").replace("\n", "")
        lines = [text[i:i + 64] for i in range(0, len(text), 64)]
        lines = ["-----BEGIN RSA PRIVATE KEY-----"] + lines + ["-----END RSA PRIVATE KEY-----"]
        return "\n".join(lines) + "\n"

    def write_pem(self, name):
        path = tmp_path(name)
        path.write_text(self.pem())
        return str(path)

    def seal(self, data):
        """Private-key operation, block type 1."""
        block = b"\x00\x01" + b"\xff" * (self.size - 3 - len(data)) + b"\x00" + data
        return pow(int.from_bytes(block, "big"), self.d, self.n).to_bytes(self.size, "big")

    def open(self, block):
        """Private-key operation on a type-2 block; None when it does not open."""
        if len(block) != self.size:
            return None
        plain = pow(int.from_bytes(block, "big"), self.d, self.n).to_bytes(self.size, "big")
        if plain[0] != 0 or plain[1] != 2:
            return None
        end = plain.find(b"\x00", 2)
        if end < 10:
            return None
        return plain[end + 1:]

    def open_text(self, text):
        try:
            plain = self.open(base64.b64decode(text, validate=True))
        except ValueError:
            return ""
        return "" if plain is None else plain.split(b"\x00", 1)[0].decode("utf-8", "replace")


def openssl_key(bits, name):
    """A key made by openssl: (pem path, PrivateKey, modulus as openssl prints it)."""
    pem = str(tmp_path(name))
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:%d" % bits, "-out", pem)
    text = openssl("pkey", "-in", pem, "-noout", "-text").decode()

    def field(label):
        match = re.search(label + r":\s*\n((?:\s+[0-9a-f:]+\n)+)", text)
        return int(re.sub(r"[\s:]", "", match.group(1)), 16)

    n = field("modulus")
    e = int(re.search(r"publicExponent: (\d+)", text).group(1))
    d = field("privateExponent")
    printed = openssl("rsa", "-in", pem, "-noout", "-modulus").decode().strip()
    return pem, PrivateKey(n, e, d), printed.split("=", 1)[1]


def config_private_key():
    fields = pc.split_key_text(pc.read_config_option(pc.DAEMON_KEY_OPTION))
    return PrivateKey(int(fields[0], 16), int(fields[1], 16), int(fields[2], 16))


# ---------------------------------------------------------------------------------------------


class KeyTextTest(unittest.TestCase):
    def test_split_key_text(self):
        cases = [
            ("a1,\n    b2,\n\tc3\n", ["a1", "b2", "c3"]),
            ("a1,,c3", ["a1", "", "c3"]),
            ("a1,b2,", ["a1", "b2"]),
            ("a1|b2|c3", ["a1", "b2", "c3"]),
            ("x a1 | g B2", ["a1", "B2"]),
            (b"ff,10001", ["ff", "10001"]),
            ("", []),
        ]
        for text, fields in cases:
            with self.subTest(text=text):
                self.assertEqual(pc.split_key_text(text), fields)

    def test_parse_keeps_only_the_public_half(self):
        modulus = "c5" * 16
        key = pc.parse_key_text("%s,\n 11,\n 3d\n" % modulus)
        self.assertEqual((key.n, key.e), (int(modulus, 16), 0x11))
        self.assertFalse(hasattr(key, "d"))

    def test_key_text_without_modulus_and_exponent_is_refused(self):
        for text in ["", "abcdef", ",10001", "abcdef,", "abcdef||"]:
            with self.subTest(text=text), self.assertRaises(pc.PlumeError):
                pc.parse_key_text(text)

    def test_openssl_key_in_key_text_form(self):
        _, private, printed = openssl_key(512, "form.pem")
        text = "%x,\n    %x,\n    %x\n" % (private.n, private.e, private.d)
        key = pc.parse_key_text(text)
        self.assertEqual(key.modulus_hex, printed)
        self.assertEqual(key.e, 65537)

    def test_option_table_keys(self):
        daemon = pc.load_config_key()
        self.assertEqual(daemon.n.bit_length(), 1024)
        self.assertEqual(daemon.e, 65537)
        self.assertEqual(daemon.max_data, 117)
        pin = pc.load_config_key("key.pin.public")
        self.assertEqual(pin.n.bit_length(), 512)
        self.assertEqual(pin.max_data, 53)
        with self.assertRaises(pc.PlumeError):
            pc.load_config_key("key.missing")

    def test_option_table_daemon_key_is_a_valid_pair(self):
        private = config_private_key()
        pem = private.write_pem("config.pem")
        out = openssl("pkey", "-in", pem, "-check", "-noout").decode()
        self.assertIn("valid", out)
        printed = openssl("rsa", "-in", pem, "-noout", "-modulus").decode().strip()
        self.assertEqual(printed, "Modulus=" + pc.load_config_key().modulus_hex)


class SealingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pem, cls.private, _ = openssl_key(512, "seal.pem")
        cls.key = cls.private.public
        cls.config_private = config_private_key()
        cls.config_pem = cls.config_private.write_pem("seal-config.pem")
        cls.config_key = pc.load_config_key()

    def openssl_open(self, pem, block):
        path = tmp_path("block.bin")
        path.write_bytes(block)
        return openssl("pkeyutl", "-decrypt", "-inkey", pem, "-pkeyopt", "rsa_padding_mode:pkcs1",
                       "-in", str(path))

    def openssl_private_seal(self, pem, data):
        path = tmp_path("data.bin")
        path.write_bytes(data)
        if len(data) > 64:
            # pkeyutl takes at most a digest's worth of input; rsautl seals any size that fits.
            return openssl("rsautl", "-sign", "-inkey", pem, "-in", str(path))
        return openssl("pkeyutl", "-sign", "-inkey", pem, "-pkeyopt", "rsa_padding_mode:pkcs1",
                       "-in", str(path))

    def test_python_seal_opens_with_openssl(self):
        for pem, key, sizes in [(self.pem, self.key, [0, 1, 20, 53]),
                                (self.config_pem, self.config_key, [1, 64, 117])]:
            for size in sizes:
                with self.subTest(bits=key.n.bit_length(), size=size):
                    data = os.urandom(size)
                    block = key.seal(data)
                    self.assertEqual(len(block), key.size)
                    self.assertEqual(self.openssl_open(pem, block), data)

    def test_seal_pads_with_fresh_random_bytes(self):
        self.assertNotEqual(self.key.seal(b"same"), self.key.seal(b"same"))

    def test_openssl_private_seal_opens_with_public_half(self):
        for pem, key, size in [(self.pem, self.key, 53), (self.config_pem, self.config_key, 117),
                               (self.config_pem, self.config_key, 64), (self.pem, self.key, 0)]:
            with self.subTest(bits=key.n.bit_length(), size=size):
                data = os.urandom(size)
                self.assertEqual(key.open(self.openssl_private_seal(pem, data)), data)

    def test_data_over_the_block_limit_is_refused(self):
        with self.assertRaises(pc.SealError):
            self.key.seal(b"x" * 54)
        with self.assertRaises(pc.SealError):
            self.config_key.seal(b"x" * 118)

    def test_blocks_that_must_not_open(self):
        good = self.openssl_private_seal(self.pem, b"payload")
        _, other, _ = openssl_key(512, "other.pem")
        type2 = openssl("pkeyutl", "-encrypt", "-pubin", "-inkey",
                        self.write_public_pem(), "-in", str(self.write_data(b"payload")))
        tampered = bytearray(good)
        tampered[-1] ^= 1
        cases = {
            "one byte short": good[1:],
            "one byte long": b"\x00" + good,
            "other key": other.seal(b"payload"),
            "sealed for the private half": type2,
            "tampered": bytes(tampered),
            "not below the modulus": self.key.n.to_bytes(64, "big"),
            "short padding": self.raw_private(b"\x00\x01" + b"\xff" * 7 + b"\x00" + b"x" * 53),
            "no separator": self.raw_private(b"\x00\x01" + b"\xff" * 62),
        }
        for name, block in cases.items():
            with self.subTest(case=name), self.assertRaises(pc.SealError):
                self.key.open(block)

    def raw_private(self, block):
        return pow(int.from_bytes(block, "big"), self.private.d, self.private.n).to_bytes(64, "big")

    def write_public_pem(self):
        path = tmp_path("seal-pub.pem")
        path.write_bytes(openssl("pkey", "-in", self.pem, "-pubout"))
        return str(path)

    def write_data(self, data):
        path = tmp_path("plain.bin")
        path.write_bytes(data)
        return path

    def test_open_text_reads_up_to_the_first_zero_byte(self):
        block = self.openssl_private_seal(self.pem, "ab\u00e9".encode() + b"\x00cd")
        self.assertEqual(self.key.open_text(base64.b64encode(block).decode()), "ab\u00e9")

    def test_seal_text_is_plain_base64_of_utf8(self):
        sealed = self.key.seal_text("caf\u00e9")
        self.assertRegex(sealed, r"^[A-Za-z0-9+/]+={0,2}$")
        opened = self.openssl_open(self.pem, base64.b64decode(sealed))
        self.assertEqual(opened, "caf\u00e9".encode())

    def test_base64_with_foreign_characters_is_refused(self):
        text = base64.b64encode(self.openssl_private_seal(self.pem, b"x")).decode()
        with self.assertRaises(pc.SealError):
            self.key.open_text(text[:20] + "\n" + text[20:])


class MagicTokenTest(unittest.TestCase):
    def test_token_text_format(self):
        tz = lambda **kw: datetime.timezone(datetime.timedelta(**kw))  # noqa: E731
        cases = [
            (datetime.datetime(2024, 3, 1, 1, 30, tzinfo=tz(hours=2)), 7, "login",
             "0007|login|2024-03-01T01:30:00+0200"),
            (datetime.datetime(2023, 12, 31, 23, 59, 58, tzinfo=tz(hours=-3, minutes=-30)), 9999,
             "hello", "9999|hello|2023-12-31T23:59:58-0330"),
            (datetime.datetime(2024, 7, 4, 12, 0, 1, tzinfo=tz(hours=5, minutes=45)), 42, "logout",
             "0042|logout|2024-07-04T12:00:01+0545"),
            (datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc), 0, "register",
             "0000|register|2024-01-02T03:04:05+0000"),
            (datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=tz(minutes=-30)), 1, "x",
             "0001|x|2024-01-02T03:04:05-0030"),
            (datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=tz(hours=1, seconds=59)), 1, "x",
             "0001|x|2024-01-02T03:04:05+0100"),
            (datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=tz(seconds=-30)), 1, "x",
             "0001|x|2024-01-02T03:04:05+0000"),
        ]
        for now, number, action, expected in cases:
            with self.subTest(expected=expected):
                self.assertEqual(pc.magic_token_text(action, now, number), expected)

    def test_register_token_text_is_38_characters(self):
        self.assertEqual(len(pc.magic_token_text("register")), 38)

    def test_token_text_carries_the_local_time_now(self):
        before = datetime.datetime.now().astimezone().replace(microsecond=0)
        number, action, when = pc.parse_magic_token_text(pc.magic_token_text("hello"))
        after = datetime.datetime.now().astimezone()
        self.assertEqual(action, "hello")
        self.assertTrue(0 <= number <= 9999)
        self.assertTrue(before <= when <= after, (before, when, after))

    def test_malformed_token_texts(self):
        for text in ["", "1|login|2024-01-01T00:00:00+0000", "0001|login|2024-01-01 00:00:00+0000",
                     "0001|login|2024-01-01T00:00:00Z", "0001|login"]:
            with self.subTest(text=text), self.assertRaises(pc.ProtocolError):
                pc.parse_magic_token_text(text)

    def test_acceptance_rule(self):
        year_ago = datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc)
        old = pc.magic_token_text("login", year_ago)
        self.assertTrue(pc.magic_token_matches(old, "login"))
        self.assertFalse(pc.magic_token_matches(old, "logout"))
        self.assertFalse(pc.magic_token_matches(old, ""))
        self.assertFalse(pc.magic_token_matches("", "login"))
        self.assertFalse(pc.magic_token_matches("no-bars", "no-bars"))
        self.assertTrue(pc.magic_token_matches("x|login", "login"))

    def test_sealed_tokens_open_with_openssl(self):
        private = config_private_key()
        pem = private.write_pem("magic-config.pem")
        _, handshake, _ = openssl_key(512, "magic.pem")
        for key, key_pem, action in [(pc.load_config_key(), pem, "hello"),
                                     (handshake.public, str(tmp_path("magic.pem")), "login")]:
            with self.subTest(action=action):
                path = tmp_path("magic.bin")
                path.write_bytes(base64.b64decode(pc.make_magic_token(key, action)))
                plain = openssl("pkeyutl", "-decrypt", "-inkey", key_pem, "-in", str(path)).decode()
                self.assertEqual(pc.parse_magic_token_text(plain)[1], action)
                self.assertTrue(pc.magic_token_matches(plain, action))

    def test_action_length_limit_of_a_512_bit_key(self):
        _, handshake, _ = openssl_key(512, "limit.pem")
        token = pc.make_magic_token(handshake.public, "a" * 23)
        self.assertEqual(handshake.open_text(token).split("|")[1], "a" * 23)
        with self.assertRaises(pc.SealError):
            pc.make_magic_token(handshake.public, "a" * 24)


class BodyTest(unittest.TestCase):
    def test_json_is_compact_utf8(self):
        self.assertEqual(pc.encode_json({"b": 1, "a": "caf\u00e9", "c": [True, None]}),
                         '{"b":1,"a":"caf\u00e9","c":[true,null]}'.encode("utf-8"))
        with self.assertRaises(ValueError):
            pc.encode_json({"x": float("nan")})

    def test_json_reads_what_the_daemon_writes(self):
        value = pc.decode_json(b'{"a":"a\\/b","n":nan,"i":inf,"m":-inf,"s":"nan inf","e":1e+06,'
                               b'"u":"\\u00e9\\ud83d\\ude00"}')
        self.assertEqual(value["a"], "a/b")
        self.assertTrue(math.isnan(value["n"]))
        self.assertEqual((value["i"], value["m"]), (math.inf, -math.inf))
        self.assertEqual(value["s"], "nan inf")
        self.assertEqual(value["e"], 1000000.0)
        self.assertEqual(value["u"], "\u00e9\U0001F600")

    def test_gzip_body_is_one_member_the_daemon_accepts(self):
        for data in [b"", b"{}", os.urandom(5000)]:
            with self.subTest(size=len(data)):
                packed = pc.gzip_body(data)
                self.assertGreater(len(packed), 18)
                self.assertEqual(packed[:3], b"\x1f\x8b\x08")
                self.assertEqual(struct.unpack("<I", packed[-4:])[0], len(data))
                self.assertEqual(pc.gunzip_body(packed), data)
        self.assertEqual(len(pc.gzip_body(b"")), 20)


# ---------------------------------------------------------------------------------------------
# A stand-in daemon on 127.0.0.1 that speaks the command cycle with the private keys.


class FakeDaemon(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, daemon_key, handshake_key, users):
        super().__init__(("127.0.0.1", 0), FakeHandler)
        self.daemon_key = daemon_key
        self.handshake_key = handshake_key
        self.users = users
        self.sessions = set()
        self.seen = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.server_address[1]

    def stop(self):
        self.shutdown()
        self.server_close()
        self.thread.join(5)


class FakeHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def refuse(self):
        self.send_response(406, "Not Acceptable")
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = refuse
    do_HEAD = refuse

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.server.seen.append((self.path, dict(self.headers)))
        if self.headers.get("Content-Encoding") == "gzip":
            body = gzip.decompress(body)
        request = json.loads(body)
        reply = self.run(request)
        reply.pop("magic", None)
        data = json.dumps(reply, separators=(",", ":")).encode()
        self.send_response(200)
        if len(data) > 1535 and "gzip" in self.headers.get("Accept-Encoding", ""):
            data = gzip.compress(data)
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def run(self, map):
        server = self.server
        key = {"/proc/hello": server.daemon_key, "/proc/auth": server.handshake_key}.get(self.path)
        action = map.get("action", "")
        if key is not None:
            plain = key.open_text(map.get("magic", ""))
            if not pc.magic_token_matches(plain, action):
                map["error"] = "err.magic"
                return map
        if self.path == "/proc/hello" and action == "hello":
            map["server-protocol-version"] = 35
            modulus = server.handshake_key.n.to_bytes(64, "big")
            map["token"] = base64.b64encode(server.daemon_key.seal(modulus)).decode()
        elif self.path == "/proc/auth" and action == "login":
            parts = server.handshake_key.open_text(map.get("auth", "")).split("\t")
            if len(parts) != 2:
                map["error"] = "err.auth.required"
            elif server.users and parts[0] not in server.users:
                map["error"] = "err.auth.invalid.user"
            elif server.users and server.users[parts[0]] != parts[1]:
                map["error"] = "err.auth.invalid.pass"
            else:
                session = "%016d" % secrets.randbelow(10 ** 16)
                with server.lock:
                    server.sessions.add(session)
                sealed = server.handshake_key.seal(session.encode())
                map["token"] = base64.b64encode(sealed).decode()
        elif self.path in ("/proc/auth", "/proc/list") and action in ("logout", "home", "echo"):
            session = map.get("session", "")
            with server.lock:
                if not session:
                    map["error"] = "err.session.none"
                elif session not in server.sessions:
                    map["error"] = "err.session.invalid"
                elif action == "logout":
                    server.sessions.discard(session)
        else:
            map["error"] = "err.action"
        return map


class RequestFlowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon_key = config_private_key()
        _, cls.handshake, _ = openssl_key(512, "flow.pem")

    def start(self, users=None, daemon_key=None):
        fake = FakeDaemon(daemon_key or self.daemon_key, self.handshake, users or {})
        self.addCleanup(fake.stop)
        client = pc.PlumeClient(fake.port, pc.load_config_key(), timeout=10)
        self.addCleanup(client.close)
        return fake, client

    def test_login_cycle(self):
        fake, client = self.start({"alice": "pa|ss\u00e9"})
        hello = client.hello()
        self.assertNotIn("error", hello)
        self.assertEqual(client.handshake_key, self.handshake.public)
        self.assertNotIn("error", client.login("alice", "pa|ss\u00e9", {"screen-width": 480}))
        self.assertIn(client.session, fake.sessions)
        self.assertNotIn("error", client.session_command("/proc/list", "home"))
        session = client.session
        self.assertNotIn("error", client.logout())
        self.assertIsNone(client.session)
        self.assertNotIn(session, fake.sessions)
        self.assertEqual([path for path, _ in fake.seen],
                         ["/proc/hello", "/proc/auth", "/proc/list", "/proc/auth"])

    def test_refused_login_keeps_the_error_and_no_session(self):
        _, client = self.start({"alice": "secret"})
        client.hello()
        self.assertEqual(client.login("alice", "wrong")["error"], "err.auth.invalid.pass")
        self.assertIsNone(client.session)
        self.assertEqual(client.login("bob", "secret")["error"], "err.auth.invalid.user")

    def test_login_before_hello_is_a_client_error(self):
        _, client = self.start()
        with self.assertRaises(pc.PlumeError):
            client.login("a", "b")

    def test_hello_token_from_another_key_is_a_protocol_error(self):
        _, stranger, _ = openssl_key(1024, "stranger.pem")
        _, client = self.start(daemon_key=stranger)
        # The stand-in cannot open the client's magic either, so it answers err.magic.
        self.assertEqual(client.hello()["error"], "err.magic")
        with self.assertRaises(pc.ProtocolError):
            client.open_hello_token(base64.b64encode(stranger.seal(os.urandom(64))).decode())

    def test_gzip_request_and_reply(self):
        fake, client = self.start()
        client.hello()
        client.login()
        pad = "x" * 4000
        reply = client.session_command("/proc/list", "echo", {"pad": pad})
        self.assertEqual(reply["pad"], pad)
        self.assertEqual(client.last_reply.content_encoding, "gzip")
        body = {"action": "echo", "session": client.session, "pad": pad}
        reply = client.command("/proc/list", body, gzip=True, accept_gzip=False)
        self.assertEqual(reply["pad"], pad)
        self.assertIsNone(client.last_reply.content_encoding)
        self.assertEqual(fake.seen[-1][1].get("Content-Encoding"), "gzip")
        self.assertNotIn("gzip", fake.seen[-1][1].get("Accept-Encoding", ""))

    def test_http_refusal_is_visible(self):
        _, client = self.start()
        reply = client.post("/proc/hello", method="GET")
        self.assertEqual((reply.status, reply.body), (406, b""))

    def run_cli(self, port, *args):
        env = dict(os.environ)
        result = subprocess.run(
            [sys.executable, str(CLIENT_SCRIPT), "--port", str(port), *args, "login-cycle"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, env=env,
        )
        return result.returncode, result.stdout.decode(), result.stderr.decode()

    def test_command_line_login_cycle(self):
        fake, _ = self.start({"alice": "hunter2"})
        code, out, err = self.run_cli(fake.port, "--user", "alice", "--password", "hunter2")
        self.assertEqual((code, out.strip().splitlines()[-1]), (0, "PASS login-cycle"), err)
        self.assertFalse(fake.sessions)

        code, out, _ = self.run_cli(fake.port, "--user", "alice", "--password", "wrong-one")
        self.assertEqual(code, 1)
        self.assertRegex(out, r"^FAIL login-cycle: login: error err\.auth\.invalid\.pass")
        self.assertNotIn("wrong-one", out)

    def test_command_line_without_daemon_fails(self):
        fake, _ = self.start()
        port = fake.port
        fake.stop()
        code, out, _ = self.run_cli(port)
        self.assertEqual(code, 1)
        self.assertTrue(out.startswith("FAIL login-cycle:"), out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
