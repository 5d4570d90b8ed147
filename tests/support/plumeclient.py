#!/usr/bin/env python3
"""Outside client of PlumeDaemon's JSON command protocol, for tests (Python 3 standard library).

It shares no code with the daemon, so it checks the daemon from the outside. It only ever holds
public keys: the public half of "key.proc.private" and the handshake key the daemon hands out.

Keys and sealed data
    split_key_text(text) -> [str]           hex fields of a key text ("," or "|" between fields)
    parse_key_text(text) -> RsaPublicKey    modulus and exponent of a key text; the rest is ignored
    load_config_key(name="key.proc.private", path=CONFIG_PATH) -> RsaPublicKey
    RsaPublicKey(n, e)                      .size (block bytes), .max_data, .modulus_hex
        .seal(data) -> bytes                public-key operation, PKCS #1 v1.5 block type 2
        .open(block) -> bytes               public-key operation on a block the private half
                                            sealed (block type 1); SealError when it does not open
        .seal_text(text) -> str             base64 of .seal(UTF-8 of text)
        .open_text(b64) -> str              .open of the base64, bytes up to the first NUL as UTF-8

Magic tokens ("NNNN|action|yyyy-MM-ddThh:mm:ss+hhmm", local time and its UTC offset)
    magic_token_text(action, now=None, number=None) -> str
    make_magic_token(key, action, now=None) -> str        sealed with key, base64
    parse_magic_token_text(text) -> (number, action, datetime)   strict format check
    magic_token_matches(text, action) -> bool             the daemon's acceptance rule

Bodies
    encode_json(obj) -> bytes, decode_json(data) -> object (also reads nan, inf, -inf)
    gzip_body(data) -> bytes, gunzip_body(data) -> bytes

Talking to the daemon on 127.0.0.1 (one kept-alive connection)
    PlumeClient(port, daemon_key=None, timeout=15.0, protocol_version=35, source=None)
        source: the loopback address the connections come from (another host to the daemon)
        .post(path, body=b"", headers=None, method="POST") -> HttpReply   raw, nothing checked
        .command(path, body_dict, gzip=False, accept_gzip=True) -> dict
              POST "/proc/..."; raises ProtocolError unless 200, application/json, JSON object
        .hello(extra=None) -> dict            sets .handshake_key from the reply's "token"
        .login(user="", password="", extra=None) -> dict    sets .session from the reply's "token"
        .session_command(path, action, extra=None) -> dict  adds "action" and "session"
        .logout() -> dict                     clears .session when the daemon accepted it
        .open_hello_token(token) / .open_login_token(token)   handshake key / session id
        .last_reply                           HttpReply of the latest request
    Replies carrying "error" are returned as they are; callers look at reply.get("error").
    Errors: PlumeError, with SealError (cannot seal, does not open) and ProtocolError (the
    daemon answered outside the protocol) under it.

Command line
    python3 plumeclient.py --port N [--user U --password P] login-cycle
        hello -> login -> "/proc/list" "home" -> logout -> the old session is refused;
        prints one PASS or FAIL line, exits 0 or 1.
    python3 plumeclient.py --port N [--user U --password P] play PATH
            [--protocol httplive|rtsp|ssf] [--bandwidth B] [--screen WxH]
        hello -> login (as a WxH screen) -> "/proc/video" "play" of PATH ("/share/file") ->
        prints the URL a player opens, exits 0; the session stays (it lapses after 10 minutes
        without requests). Defaults: HTTP Live Streaming, bandwidth 10240000 and a 1920x1080
        screen, so sources up to 1080p play at their own picture size. Picture size and
        duration go to stderr; on failure one FAIL line there, exit 1.
"""

import argparse
import base64
import datetime
import gzip
import http.client
import json
import os
import re
import secrets
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

HOST = "127.0.0.1"
CONFIG_PATH = Path(__file__).resolve().parents[2] / "resources" / "config.xml"
DAEMON_KEY_OPTION = "key.proc.private"
PROTOCOL_VERSION = 35
HANDSHAKE_KEY_BYTES = 64
HANDSHAKE_EXPONENT = 65537
PKCS1_OVERHEAD = 11

PATH_HELLO = "/proc/hello"
PATH_AUTH = "/proc/auth"
PATH_LIST = "/proc/list"
PATH_VIDEO = "/proc/video"

KEY_ACTION = "action"
KEY_MAGIC = "magic"
KEY_AUTH = "auth"
KEY_TOKEN = "token"
KEY_SESSION = "session"
KEY_ERROR = "error"
KEY_PROTOCOL_VERSION = "protocol-version"
KEY_PATH = "path"
KEY_PROTOCOL = "protocol"
KEY_BANDWIDTH = "bandwidth"
KEY_SCREEN_WIDTH = "screen-width"
KEY_SCREEN_HEIGHT = "screen-height"
KEY_URL = "url"

PROTOCOLS = ("httplive", "rtsp", "ssf")
# The top of the daemon's bandwidth ladder, whose pictures are 1920x1080: a source up to that
# size is streamed at its own size (the daemon's default, 512000, makes 720p 400x224).
PLAY_BANDWIDTH = 10240000
# The screen a client says it has at login bounds the picture too (the default is 800x480).
PLAY_SCREEN = (1920, 1080)

ERR_SESSION_INVALID = "err.session.invalid"

SESSION_ID_PATTERN = re.compile(r"[0-9]{16}")
MAGIC_TOKEN_PATTERN = re.compile(
    r"([0-9]{4})\|(.*)\|"
    r"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})([+-])([0-9]{2})([0-9]{2})",
    re.S,
)


class PlumeError(Exception):
    """Base of the errors of this module."""


class SealError(PlumeError):
    """Data that cannot be sealed, or a block that does not open."""


class ProtocolError(PlumeError):
    """The daemon answered something the protocol does not allow."""


# ---------------------------------------------------------------------------------------------
# Keys


def split_key_text(text):
    """Hex fields of a key text; bytes other than hex digits and separators are skipped."""
    if isinstance(text, bytes):
        text = text.decode("latin-1")
    fields = []
    current = []
    for ch in text:
        if ch in ",|":
            fields.append("".join(current))
            current = []
        elif ch in "0123456789abcdefABCDEF":
            current.append(ch)
    if current:
        fields.append("".join(current))
    return fields


def parse_key_text(text):
    """The public half (modulus, exponent) of a key text; a private exponent is not kept."""
    fields = split_key_text(text)
    if len(fields) < 2 or not fields[0] or not fields[1]:
        raise PlumeError("key text needs a modulus and an exponent")
    return RsaPublicKey(int(fields[0], 16), int(fields[1], 16))


def read_config_option(name, path=CONFIG_PATH):
    """Value of one option of the option table document; the last occurrence wins."""
    try:
        root = ElementTree.parse(str(path)).getroot()
    except (OSError, ElementTree.ParseError) as exc:
        raise PlumeError("cannot read %s: %s" % (path, exc)) from None
    value = None
    for option in root.iter("option"):
        key = option.find("key")
        if key is not None and (key.text or "").strip() == name:
            element = option.find("value")
            value = ((element.text if element is not None else "") or "").strip()
    if value is None:
        raise PlumeError("option %r not in %s" % (name, path))
    return value


def load_config_key(name=DAEMON_KEY_OPTION, path=CONFIG_PATH):
    return parse_key_text(read_config_option(name, path))


def _nonzero_random(count):
    out = bytearray()
    while len(out) < count:
        out.extend(b for b in os.urandom(count - len(out) + 8) if b)
    return bytes(out[:count])


class RsaPublicKey:
    """Public half of an RSA key; seals for the private holder and opens what it sealed."""

    def __init__(self, n, e):
        if n <= 0 or e <= 1:
            raise PlumeError("not an RSA public key")
        self.n = n
        self.e = e
        self.size = (n.bit_length() + 7) // 8
        if self.size <= PKCS1_OVERHEAD:
            raise PlumeError("RSA modulus too small")

    def __eq__(self, other):
        return isinstance(other, RsaPublicKey) and (self.n, self.e) == (other.n, other.e)

    def __hash__(self):
        return hash((self.n, self.e))

    def __repr__(self):
        return "RsaPublicKey(%d bits, e=%d)" % (self.n.bit_length(), self.e)

    @property
    def max_data(self):
        return self.size - PKCS1_OVERHEAD

    @property
    def modulus_hex(self):
        return "%X" % self.n

    def seal(self, data):
        data = bytes(data)
        if len(data) > self.max_data:
            raise SealError("%d bytes do not fit one %d-byte block" % (len(data), self.size))
        padding = _nonzero_random(self.size - 3 - len(data))
        block = b"\x00\x02" + padding + b"\x00" + data
        sealed = pow(int.from_bytes(block, "big"), self.e, self.n)
        return sealed.to_bytes(self.size, "big")

    def open(self, block):
        block = bytes(block)
        if len(block) != self.size:
            raise SealError("block of %d bytes, key needs %d" % (len(block), self.size))
        value = int.from_bytes(block, "big")
        if value >= self.n:
            raise SealError("block is not below the modulus")
        plain = pow(value, self.e, self.n).to_bytes(self.size, "big")
        if plain[0] != 0 or plain[1] != 1:
            raise SealError("not a block sealed by the private half")
        end = 2
        while end < self.size and plain[end] == 0xFF:
            end += 1
        if end == self.size or plain[end] != 0 or end - 2 < 8:
            raise SealError("bad padding")
        return plain[end + 1:]

    def seal_text(self, text):
        return base64.b64encode(self.seal(text.encode("utf-8"))).decode("ascii")

    def open_text(self, sealed):
        try:
            block = base64.b64decode(sealed, validate=True)
        except (ValueError, TypeError) as exc:
            raise SealError("not base64: %s" % exc) from None
        plain = self.open(block)
        return plain.split(b"\x00", 1)[0].decode("utf-8")


# ---------------------------------------------------------------------------------------------
# Magic tokens


def magic_token_text(action, now=None, number=None):
    """Plain token text; now is an aware datetime (a naive one is taken as local time)."""
    if now is None:
        now = datetime.datetime.now().astimezone()
    elif now.tzinfo is None:
        now = now.astimezone()
    if number is None:
        number = secrets.randbelow(10000)
    # Whole minutes, seconds truncated toward zero; a zero offset is written "+".
    seconds = int(now.utcoffset().total_seconds())
    offset = abs(seconds) // 60 * (-1 if seconds < 0 else 1)
    minutes = abs(offset)
    sign = "-" if offset < 0 else "+"
    return "%04d|%s|%s%s%02d%02d" % (
        number,
        action,
        now.strftime("%Y-%m-%dT%H:%M:%S"),
        sign,
        minutes // 60,
        minutes % 60,
    )


def make_magic_token(key, action, now=None):
    return key.seal_text(magic_token_text(action, now))


def parse_magic_token_text(text):
    """(number, action, aware datetime) of a well-formed token text; ProtocolError otherwise."""
    match = MAGIC_TOKEN_PATTERN.fullmatch(text)
    if not match:
        raise ProtocolError("malformed magic token %r" % text)
    number, action, stamp, sign, hours, minutes = match.groups()
    offset = datetime.timedelta(hours=int(hours), minutes=int(minutes))
    if sign == "-":
        offset = -offset
    when = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S")
    return int(number), action, when.replace(tzinfo=datetime.timezone(offset))


def magic_token_matches(text, action):
    """The daemon's rule: the second "|" field equals the action; number and time are not read."""
    if not text or not action:
        return False
    parts = text.split("|")
    return len(parts) >= 2 and parts[1] == action


# ---------------------------------------------------------------------------------------------
# Bodies

# The daemon writes non-finite doubles as bare words; everything else it writes is plain JSON.
_NON_FINITE = re.compile(r'"(?:[^"\\]|\\.)*"|(-?)\b(nan|inf)\b', re.S)


def encode_json(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False, allow_nan=False).encode(
        "utf-8"
    )


def decode_json(data):
    if isinstance(data, bytes):
        data = data.decode("utf-8")

    def replace(match):
        if match.group(2) is None:
            return match.group(0)
        word = "NaN" if match.group(2) == "nan" else "Infinity"
        return match.group(1) + word

    return json.loads(_NON_FINITE.sub(replace, data))


def gzip_body(data):
    # One member with no file name and time 0: the daemon inflates a single member only.
    return gzip.compress(bytes(data), mtime=0)


def gunzip_body(data):
    return gzip.decompress(bytes(data))


# ---------------------------------------------------------------------------------------------
# HTTP


class HttpReply:
    """One HTTP answer: status, reason, headers, body as sent and body after Content-Encoding."""

    def __init__(self, status, reason, headers, raw_body):
        self.status = status
        self.reason = reason
        self.headers = headers
        self.raw_body = raw_body
        self.body = raw_body

    def header(self, name, default=None):
        name = name.lower()
        for key, value in self.headers:
            if key.lower() == name:
                return value
        return default

    @property
    def content_encoding(self):
        return self.header("Content-Encoding")

    def json(self):
        return decode_json(self.body)


class PlumeClient:
    """A client app's side of the command protocol, against a daemon on 127.0.0.1."""

    def __init__(self, port, daemon_key=None, timeout=15.0, protocol_version=PROTOCOL_VERSION,
                 source=None):
        if not 0 < int(port) < 65536:
            raise ValueError("bad port %r" % port)
        self.port = int(port)
        self.timeout = timeout
        self.source = source
        self.protocol_version = protocol_version
        self.daemon_key = daemon_key if daemon_key is not None else load_config_key()
        self.handshake_key = None
        self.session = None
        self.last_reply = None
        self._connection = None

    def close(self):
        if self._connection is not None:
            self._connection.close()
            self._connection = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def post(self, path, body=b"", headers=None, method="POST"):
        """Sends one request as given and returns the answer; decodes a gzip body only."""
        if not path.startswith("/"):
            raise ValueError("path must start with /")
        reused = self._connection is not None
        try:
            response, raw = self._exchange(method, path, body, headers)
        except (BrokenPipeError, ConnectionResetError, http.client.RemoteDisconnected):
            # The server ends kept-alive connections that stay idle; like any HTTP client, a
            # request that found its reused connection closed goes once more on a new one.
            self.close()
            if not reused:
                raise
            response, raw = self._exchange(method, path, body, headers)
        reply = HttpReply(response.status, response.reason, response.getheaders(), raw)
        if response.will_close:
            self.close()
        encoding = reply.content_encoding
        if encoding is not None:
            if encoding != "gzip":
                raise ProtocolError("unexpected Content-Encoding %r" % encoding)
            try:
                reply.body = gunzip_body(raw)
            except (OSError, EOFError) as exc:
                raise ProtocolError("gzip body does not expand: %s" % exc) from None
        self.last_reply = reply
        return reply

    def _exchange(self, method, path, body, headers):
        if self._connection is None:
            self._connection = http.client.HTTPConnection(
                HOST, self.port, timeout=self.timeout,
                source_address=(self.source, 0) if self.source else None)
        try:
            self._connection.request(method, path, body=body, headers=dict(headers or {}))
            response = self._connection.getresponse()
            return response, response.read()
        except Exception:
            self.close()
            raise

    def command(self, path, body_dict, gzip=False, accept_gzip=True):
        """POSTs a JSON command and returns the reply map (command errors stay in "error")."""
        if not path.startswith("/proc/"):
            raise ValueError("commands live under /proc/")
        body = encode_json(body_dict)
        headers = {"Content-Type": "application/json"}
        if gzip:
            body = gzip_body(body)
            headers["Content-Encoding"] = "gzip"
        if accept_gzip:
            headers["Accept-Encoding"] = "gzip"
        reply = self.post(path, body, headers)
        if reply.content_encoding is not None and not accept_gzip:
            raise ProtocolError("gzip reply to a client that did not accept it")
        if reply.status != 200:
            raise ProtocolError("HTTP %d %s: %r" % (reply.status, reply.reason, reply.body[:200]))
        content_type = (reply.header("Content-Type") or "").split(";")[0].strip()
        if content_type != "application/json":
            raise ProtocolError("reply Content-Type %r" % content_type)
        try:
            value = reply.json()
        except ValueError as exc:
            raise ProtocolError("reply is not JSON: %s" % exc) from None
        if not isinstance(value, dict):
            raise ProtocolError("reply is not a JSON object")
        return value

    def hello(self, extra=None):
        body = {KEY_PROTOCOL_VERSION: self.protocol_version}
        body.update(extra or {})
        body[KEY_ACTION] = "hello"
        body[KEY_MAGIC] = make_magic_token(self.daemon_key, "hello")
        reply = self.command(PATH_HELLO, body)
        if KEY_ERROR not in reply:
            self.handshake_key = self.open_hello_token(reply.get(KEY_TOKEN))
        return reply

    def open_hello_token(self, token):
        """The handshake public key carried by a hello reply's "token"."""
        if not isinstance(token, str) or not token:
            raise ProtocolError("hello reply without a token")
        try:
            modulus = self.daemon_key.open(base64.b64decode(token, validate=True))
        except (ValueError, SealError) as exc:
            raise ProtocolError("hello token does not open with the daemon key: %s" % exc) from None
        if len(modulus) != HANDSHAKE_KEY_BYTES or modulus[0] < 0x80:
            raise ProtocolError("hello token holds %d bytes, not a 512-bit modulus" % len(modulus))
        return RsaPublicKey(int.from_bytes(modulus, "big"), HANDSHAKE_EXPONENT)

    def _require_handshake(self):
        if self.handshake_key is None:
            raise PlumeError("no handshake key: say hello first")
        return self.handshake_key

    def login(self, user="", password="", extra=None):
        key = self._require_handshake()
        if "\t" in user or "\t" in password:
            raise ValueError("user name and password cannot hold a TAB")
        credentials = user + "\t" + password
        if len(credentials.encode("utf-8")) > key.max_data:
            raise ValueError("user name and password exceed %d bytes" % (key.max_data - 1))
        body = {KEY_PROTOCOL_VERSION: self.protocol_version}
        body.update(extra or {})
        body[KEY_ACTION] = "login"
        body[KEY_MAGIC] = make_magic_token(key, "login")
        body[KEY_AUTH] = key.seal_text(credentials)
        reply = self.command(PATH_AUTH, body)
        if KEY_ERROR not in reply:
            self.session = self.open_login_token(reply.get(KEY_TOKEN))
        return reply

    def open_login_token(self, token):
        """The session id carried by a login reply's "token"."""
        key = self._require_handshake()
        if not isinstance(token, str) or not token:
            raise ProtocolError("login reply without a token")
        try:
            session = key.open_text(token)
        except (SealError, UnicodeDecodeError) as exc:
            raise ProtocolError("login token does not open with the handshake key: %s" % exc) \
                from None
        if not SESSION_ID_PATTERN.fullmatch(session):
            raise ProtocolError("session id %r is not 16 digits" % session)
        return session

    def session_command(self, path, action, extra=None):
        if self.session is None:
            raise PlumeError("not logged in")
        body = dict(extra or {})
        body[KEY_ACTION] = action
        body[KEY_SESSION] = self.session
        return self.command(path, body)

    def logout(self):
        key = self._require_handshake()
        if self.session is None:
            raise PlumeError("not logged in")
        body = {
            KEY_ACTION: "logout",
            KEY_SESSION: self.session,
            KEY_MAGIC: make_magic_token(key, "logout"),
        }
        reply = self.command(PATH_AUTH, body)
        if KEY_ERROR not in reply:
            self.session = None
        return reply


# ---------------------------------------------------------------------------------------------
# Command line


class ScenarioFailure(Exception):
    pass


def _expect_no_error(step, reply):
    if KEY_ERROR in reply:
        raise ScenarioFailure("%s: error %s" % (step, reply[KEY_ERROR]))
    if KEY_MAGIC in reply:
        raise ScenarioFailure("%s: reply carries \"magic\"" % step)


def login_cycle(client, user, password):
    """hello -> login -> a session-checked command -> logout -> the old session is refused."""
    _expect_no_error("hello", client.hello())
    _expect_no_error("login", client.login(user, password))
    session = client.session
    _expect_no_error("list home", client.session_command(PATH_LIST, "home"))
    _expect_no_error("logout", client.logout())
    if client.session is not None:
        raise ScenarioFailure("logout: session kept")
    stale = client.command(PATH_LIST, {KEY_ACTION: "home", KEY_SESSION: session})
    if stale.get(KEY_ERROR) != ERR_SESSION_INVALID:
        raise ScenarioFailure(
            "list home after logout: expected %s, got %r"
            % (ERR_SESSION_INVALID, stale.get(KEY_ERROR))
        )


def play_url(client, user, password, path, protocol="httplive", bandwidth=PLAY_BANDWIDTH,
             screen=PLAY_SCREEN):
    """hello -> login as a client of that screen -> "/proc/video" "play"; the reply, whose
    "url" a player opens. The session is kept: the stream belongs to it."""
    _expect_no_error("hello", client.hello())
    _expect_no_error("login", client.login(user, password, {
        KEY_SCREEN_WIDTH: screen[0], KEY_SCREEN_HEIGHT: screen[1]}))
    reply = client.session_command(PATH_VIDEO, "play", {
        KEY_PATH: path, KEY_PROTOCOL: protocol, KEY_BANDWIDTH: bandwidth})
    _expect_no_error("play %s" % path, reply)
    if not isinstance(reply.get(KEY_URL), str) or not reply[KEY_URL]:
        raise ScenarioFailure("play %s: reply without a url" % path)
    return reply


def screen_size(text):
    width, _, height = text.lower().partition("x")
    try:
        size = (int(width), int(height))
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not WIDTHxHEIGHT" % text) from None
    if min(size) < 1:
        raise argparse.ArgumentTypeError("%r is not WIDTHxHEIGHT" % text)
    return size


def main(argv=None):
    parser = argparse.ArgumentParser(description="Outside test client of the daemon's commands.")
    parser.add_argument("--port", type=int, required=True, help="daemon port on 127.0.0.1")
    parser.add_argument("--user", default="", help="account name (empty for an open server)")
    parser.add_argument("--password", default="", help="account password")
    parser.add_argument("--timeout", type=float, default=15.0, help="seconds per request")
    parser.add_argument(
        "--config", default=str(CONFIG_PATH), help="option table holding the daemon key"
    )
    scenarios = parser.add_subparsers(dest="scenario", required=True, metavar="scenario")
    scenarios.add_parser("login-cycle", help="hello, login, a command, logout, a refused session")
    play = scenarios.add_parser("play", help="ask a video's stream and print its URL")
    play.add_argument("path", help="the video as /share/file, e.g. \"/Movies/clip.mp4\"")
    play.add_argument("--protocol", choices=PROTOCOLS, default="httplive",
                      help="httplive (HLS, the default), rtsp or ssf (Smooth Streaming)")
    play.add_argument("--bandwidth", type=int, default=PLAY_BANDWIDTH,
                      help="bits per second the stream may take (default %(default)s)")
    play.add_argument("--screen", type=screen_size, default=PLAY_SCREEN,
                      help="the client's screen as WIDTHxHEIGHT (default 1920x1080)")
    args = parser.parse_args(argv)

    try:
        key = load_config_key(DAEMON_KEY_OPTION, args.config)
        with PlumeClient(args.port, key, timeout=args.timeout) as client:
            if args.scenario == "play":
                reply = play_url(client, args.user, args.password, args.path, args.protocol,
                                 args.bandwidth, args.screen)
                print(reply[KEY_URL])
                print("%sx%s, %s s" % (reply.get("width"), reply.get("height"),
                                      reply.get("duration")), file=sys.stderr)
                return 0
            login_cycle(client, args.user, args.password)
    except (ScenarioFailure, PlumeError, ValueError, OSError, http.client.HTTPException) as exc:
        # play's standard output is its URL alone, for a shell to take.
        print("FAIL %s: %s" % (args.scenario, exc),
              file=sys.stderr if args.scenario == "play" else sys.stdout)
        return 1
    print("PASS %s" % args.scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main())
