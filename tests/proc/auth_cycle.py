#!/usr/bin/env python3
"""Says hello, logs in and out against a server on 127.0.0.1 through the outside client.

    python3 auth_cycle.py --port N [--user U --password P] [--config PATH]

The client shares no code with the server: its RSA is integer arithmetic on the public keys.
Prints one PASS or FAIL line and exits 0 or 1.
"""

import argparse
import http.client
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import plumeclient  # noqa: E402
from daemonscript import Failure, expect, expect_error, expect_ok  # noqa: E402,F401
from plumeclient import PATH_AUTH, PlumeClient, make_magic_token  # noqa: E402


def logout_with(client, session, action="logout"):
    """A logout whose magic is sealed for `action`."""
    body = {
        "action": "logout",
        "session": session,
        "magic": make_magic_token(client.handshake_key, action),
    }
    return client.command(PATH_AUTH, body)


def run(client, user, password):
    # Hello: facts, and the handshake key sealed with the daemon key.
    reply = client.hello()
    expect_ok(reply, "hello")
    expect(reply.get("server-protocol-version") == 35, "hello: protocol version %r"
           % reply.get("server-protocol-version"))
    expected_access = "private" if user else "public"
    expect(reply.get("server-access") == expected_access,
           "hello: server-access %r" % reply.get("server-access"))
    expect(client.handshake_key.n.bit_length() == 512, "hello: handshake key is not 512 bits")
    token = reply["token"]
    expect(client.hello().get("token") == token, "hello: token changed within one run")

    # Auth requests need a magic sealed with the handshake key for their own action.
    wrong = {
        "action": "login",
        "magic": make_magic_token(client.handshake_key, "logout"),
        "auth": client.handshake_key.seal_text(user + "\t" + password),
        "protocol-version": 35,
    }
    expect_error(client.command(PATH_AUTH, wrong), "err.magic", "login with a logout magic")

    if user:
        reply = client.login(user, password + "x")
        expect_error(reply, "err.auth.invalid.pass", "login with a wrong password")
        reply = client.login(user + "x", password)
        expect_error(reply, "err.auth.invalid.user", "login with an unknown name")

    # Two logins, two sessions; the second request goes out gzip-compressed and, when the
    # credentials allow it, with the other separator.
    separator = "\t" if "|" in user + password else "|"
    reply = client.login(user, password, {"screen-width": 480, "screen-height": 800})
    expect_ok(reply, "login")
    first = client.session
    expect(reply.get("server-local-port") == client.port,
           "login: server-local-port %r" % reply.get("server-local-port"))
    expect("server-local-address" in reply, "login: no server-local-address")
    body = {
        "action": "login",
        "magic": make_magic_token(client.handshake_key, "login"),
        "auth": client.handshake_key.seal_text(user + separator + password),
        "protocol-version": 35,
    }
    reply = client.command(PATH_AUTH, body, gzip=True)
    expect_ok(reply, "second login")
    second = client.open_login_token(reply.get("token"))
    expect(second != first, "second login: same session id")

    # A logout sealed for another action leaves the session alone.
    expect_error(logout_with(client, first, "login"), "err.magic", "logout with a login magic")

    client.session = first
    expect_ok(client.logout(), "logout")
    expect(client.session is None, "logout: session kept")
    expect_error(logout_with(client, first), "err.session.invalid", "logout of an ended session")
    expect_error(logout_with(client, ""), "err.session.none", "logout without a session")

    expect_ok(logout_with(client, second), "logout of the second session")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--config", default=str(plumeclient.CONFIG_PATH))
    args = parser.parse_args(argv)
    try:
        key = plumeclient.load_config_key(plumeclient.DAEMON_KEY_OPTION, args.config)
        with PlumeClient(args.port, key) as client:
            run(client, args.user, args.password)
    except (Failure, plumeclient.PlumeError, ValueError, OSError, http.client.HTTPException) \
            as exc:
        print("FAIL auth-cycle: %s" % exc)
        return 1
    print("PASS auth-cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
