#!/usr/bin/env python3
"""A video played over RTSP through a running PlumeDaemon on 127.0.0.1: the video command hands
out an rtsp:// URL, ffmpeg reads it over UDP to the end (H.264 and AAC, the clip's duration),
a "seek" in the URL starts later, and a raw RTSP client checks that the datagrams come paced,
with sender reports and a BYE at the end, and stop at TEARDOWN and when the control
connection closes. ffmpeg asked to start later pauses first: the refusal keeps the session, and
it gets the rest. Another address holding the URL and the session id may neither end nor
replace the stream, and the URL of a session that ended answers 454.

    python3 daemon_rtsp_road.py --daemon PATH

Exit 0 on success, 1 on failure.
"""

import re
import select
import socket
import struct
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import daemonscript  # noqa: E402
import plumedaemon  # noqa: E402
from daemonscript import av_clip, expect, expect_ok, probe, tool  # noqa: E402

PATH_VIDEO = "/proc/video"
CLIP_NAME = "Night, Ride.mp4"
CLIP_SECONDS = 14.0
SEEK_SECONDS = 10.0
# Where the app says its player was when it stopped, in percent of the duration.
RESUME_PERCENT = 75.0
# The audio tail and the last picture may move the end by a fraction of a second.
DURATION_SLACK = 0.8
RTCP_SR = 200
RTCP_BYE = 203
# Quiet this long after a stop means no more datagrams come.
QUIET_SECONDS = 1.5
# Until the first datagram of a play: the server sends once it has encoded ahead, which a
# loaded machine makes slow.
ARRIVAL_SECONDS = 60.0
# Until a stream ended by closing its control connection falls silent: the server learns of
# the close from its connection loop.
SILENCE_SECONDS = 30.0
# How long ffmpeg waits for a datagram, in microseconds: longer than the server's start.
FFMPEG_UDP_WAIT = "60000000"


def play(client, path, extra=None):
    request = {"path": path, "protocol": "rtsp"}
    request.update(extra or {})
    played = client.session_command(PATH_VIDEO, "play", request)
    expect_ok(played, "play over rtsp")
    url = played.get("url", "")
    expect(url.startswith("rtsp://127.0.0.1:%d/" % client.port), "play url %r" % url)
    expect(url.endswith(".sdp"), "play url %r" % url)
    return played, url


def receive_from(url, copy, start):
    """ffmpeg reading the URL from `start` (it sends PAUSE before it seeks); the video's length."""
    code, _, err = tool(["ffmpeg", "-hide_banner", "-v", "error", "-y", "-rtsp_transport", "udp",
                         "-timeout", FFMPEG_UDP_WAIT, "-ss", "%g" % start, "-i", url, "-map", "0:v", "-c:v", "libx264",
                         "-preset", "ultrafast", str(copy)])
    expect(code == 0, "ffmpeg reading %s from %g s: %s" % (url, start,
                                                           err.decode(errors="replace")))
    return float(probe(copy)["format"]["duration"])


def receive_with_ffmpeg(url, copy):
    code, _, err = tool(["ffmpeg", "-hide_banner", "-v", "error", "-y", "-rtsp_transport", "udp",
                         "-timeout", FFMPEG_UDP_WAIT, "-i", url, "-c", "copy", str(copy)])
    expect(code == 0, "ffmpeg reading %s: %s" % (url, err.decode(errors="replace")))
    probed = probe(copy)
    codecs = sorted(stream.get("codec_name") for stream in probed.get("streams", []))
    expect(codecs == ["aac", "h264"], "the stream carries %r" % codecs)
    return float(probed["format"]["duration"])


class RtspClient:
    """A bare RTSP/1.0 client on one control connection, with UDP ports per stream."""

    def __init__(self, port, source="127.0.0.1"):
        self.control = socket.create_connection(("127.0.0.1", port), timeout=30,
                                                source_address=(source, 0))
        self.cseq = 0
        self.buffer = b""
        self.session = None
        self.streams = {}

    def request(self, method, url, headers=None):
        self.cseq += 1
        lines = ["%s %s RTSP/1.0" % (method, url), "CSeq: %d" % self.cseq]
        if self.session:
            lines.append("Session: %s" % self.session)
        for name, value in (headers or {}).items():
            lines.append("%s: %s" % (name, value))
        self.control.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.control.recv(65536)
            expect(chunk, "the server closed the control connection on %s" % method)
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        status = int(lines[0].split(" ")[1])
        reply = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            reply[name.strip().lower()] = value.strip()
        expect(reply.get("cseq") == str(self.cseq), "%s answered CSeq %r" % (method, reply.get("cseq")))
        length = int(reply.get("content-length", "0"))
        while len(self.buffer) < length:
            self.buffer += self.control.recv(65536)
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return status, reply, body

    def setup(self, control_url, name):
        rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for _ in range(50):
            rtp.bind(("127.0.0.1", 0))
            try:
                rtcp.bind(("127.0.0.1", rtp.getsockname()[1] + 1))
                break
            except OSError:
                rtp.close()
                rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        ports = (rtp.getsockname()[1], rtcp.getsockname()[1])
        status, reply, _ = self.request("SETUP", control_url, {
            "Transport": "RTP/AVP;unicast;client_port=%d-%d" % ports})
        expect(status == 200, "SETUP %s answered %d" % (name, status))
        session = reply.get("session", "")
        expect(re.fullmatch(r"[0-9]{16};timeout=90", session), "SETUP Session %r" % session)
        self.session = session.split(";")[0]
        self.streams[name] = (rtp, rtcp)

    def sockets(self):
        return [sock for pair in self.streams.values() for sock in pair]

    def receive(self, seconds, until_bye=False, until_any=False):
        """Datagrams for `seconds`, or until every stream said BYE, or until the first one:
        (socket, time, bytes)."""
        got = []
        byes = set()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            ready, _, _ = select.select(self.sockets(), [], [], max(0, end - time.monotonic()))
            for sock in ready:
                data = sock.recv(65536)
                got.append((sock, time.monotonic(), data))
                if rtcp_types(data) and RTCP_BYE in rtcp_types(data):
                    byes.add(sock)
            if until_bye and len(byes) == len(self.streams):
                break
            if until_any and got:
                break
        return got

    def drain(self):
        """What already waits on the ports; the number of datagrams."""
        count = 0
        for sock in self.sockets():
            sock.setblocking(False)
            try:
                while True:
                    sock.recv(65536)
                    count += 1
            except BlockingIOError:
                pass
            sock.setblocking(True)
        return count

    def expect_datagram(self, what):
        """Waits for the next datagram; fails saying `what` it came for."""
        started = time.monotonic()
        got = self.receive(ARRIVAL_SECONDS, until_any=True)
        expect(got, "no datagram %s within %g s (%d streams set up, %.1f s waited)"
               % (what, ARRIVAL_SECONDS, len(self.streams), time.monotonic() - started))

    def close(self):
        for sock in self.sockets():
            sock.close()
        self.control.close()


def rtcp_types(data):
    """The packet types of an RTCP compound packet, empty for anything else."""
    types = []
    at = 0
    while at + 4 <= len(data):
        if data[at] >> 6 != 2 or not 200 <= data[at + 1] <= 204:
            return []
        types.append(data[at + 1])
        at += 4 * (((data[at + 2] << 8) | data[at + 3]) + 1)
    return types


def start_raw(client, url):
    raw = RtspClient(client.port)
    status, reply, body = raw.request("DESCRIBE", url, {"Accept": "application/sdp"})
    expect(status == 200, "DESCRIBE answered %d" % status)
    controls = re.findall(r"a=control:(\S+/stream=(video|audio))", body.decode())
    expect(len(controls) == 2, "DESCRIBE controls %r" % controls)
    for control, name in controls:
        raw.setup(control, name)
    status, reply, _ = raw.request("PLAY", url, {"Range": "npt=0.000-"})
    expect(status == 200, "PLAY answered %d" % status)
    expect(reply.get("rtp-info", "").count("url=") == 2, "RTP-Info %r" % reply.get("rtp-info"))
    return raw


def expect_quiet(raw, what):
    """After a TEARDOWN answered: the server stopped sending before it answered, so what it
    sent waits on the ports already, and nothing more comes."""
    raw.drain()
    late = raw.receive(QUIET_SECONDS)
    expect(not late, "%d datagrams came after %s" % (len(late), what))


def expect_falls_silent(raw, what):
    """After something the server learns of in its own time: datagrams stop, a gap of
    QUIET_SECONDS, within SILENCE_SECONDS."""
    deadline = time.monotonic() + SILENCE_SECONDS
    came = 0
    while True:
        late = raw.receive(QUIET_SECONDS)
        if not late:
            return
        came += len(late)
        expect(time.monotonic() < deadline,
               "datagrams still came %g s after %s (%d since)" % (SILENCE_SECONDS, what, came))


def first_reports(got, raw):
    """Per stream, why its first sender report was not sent before its first packet: the
    report's packet count says what had left of the stream when it was written."""
    faults = []
    for name, (rtp, rtcp) in raw.streams.items():
        packets = [data for sock, at, data in got if sock is rtp and len(data) >= 12]
        reports = [data for sock, at, data in got if sock is rtcp and RTCP_SR in rtcp_types(data)]
        if not packets or not reports:
            faults.append("%s: %d packets, %d reports" % (name, len(packets), len(reports)))
            continue
        ssrc, = struct.unpack("!I", packets[0][8:12])
        reported, count = struct.unpack("!I", reports[0][4:8])[0], \
            struct.unpack("!I", reports[0][20:24])[0]
        if reported != ssrc or count != 0:
            faults.append("%s: the first report (SSRC %08x) counts %d packets before it"
                          % (name, reported, count))
    return faults


def road(client, work):
    expect_ok(client.hello(), "hello")
    expect_ok(client.login("", ""), "login")
    path = "/Videos/" + CLIP_NAME

    # ffmpeg as the player, from the start to the end, then from the seek point.
    played, url = play(client, path)
    expect(abs(float(played.get("duration", 0)) - CLIP_SECONDS) < DURATION_SLACK,
           "play duration %r" % played.get("duration"))
    whole = receive_with_ffmpeg(url, work / "whole.mkv")
    expect(abs(whole - CLIP_SECONDS) <= DURATION_SLACK, "ffmpeg received %.3f s" % whole)

    _, url = play(client, path)
    rest = receive_with_ffmpeg(url + "?seek=%g" % SEEK_SECONDS, work / "rest.mkv")
    expect(abs(rest - (CLIP_SECONDS - SEEK_SECONDS)) <= DURATION_SLACK,
           "from %g s ffmpeg received %.3f s" % (SEEK_SECONDS, rest))

    # ffmpeg asked to start later: its PAUSE is refused and the session plays on.
    _, url = play(client, path)
    later = receive_from(url, work / "later.mkv", SEEK_SECONDS)
    expect(abs(later - (CLIP_SECONDS - SEEK_SECONDS)) <= DURATION_SLACK + 0.5,
           "ffmpeg from %g s received %.3f s" % (SEEK_SECONDS, later))

    # A raw client to the end: paced datagrams, sender reports, a BYE on each stream.
    _, url = play(client, path)
    raw = start_raw(client, url)
    got = raw.receive(CLIP_SECONDS + ARRIVAL_SECONDS, until_bye=True)
    rtp_times = [at for sock, at, data in got if not rtcp_types(data)]
    reports = [data for sock, at, data in got if RTCP_SR in rtcp_types(data)]
    byes = {sock for sock, at, data in got if RTCP_BYE in rtcp_types(data)}
    expect(rtp_times, "no RTP datagram came")
    span = rtp_times[-1] - rtp_times[0]
    expect(span >= CLIP_SECONDS - 3, "the clip of %g s came in %.2f s" % (CLIP_SECONDS, span))
    expect(len(reports) >= 2, "%d sender reports" % len(reports))
    expect(len(byes) == 2, "BYE on %d of the 2 streams" % len(byes))
    faults = first_reports(got, raw)
    expect(not faults, "; ".join(faults))
    raw.request("TEARDOWN", url)
    raw.close()

    # Another address with the URL and the session id can neither end nor replace the stream.
    _, url = play(client, path)
    raw = start_raw(client, url)
    raw.expect_datagram("before the stranger")
    stranger = RtspClient(client.port, source="127.0.0.2")
    stranger.session = raw.session
    for method, headers in (("TEARDOWN", {}), ("DESCRIBE", {"Accept": "application/sdp"}),
                            ("PLAY", {"Range": "npt=3-"})):
        status, _, _ = stranger.request(method, url, headers)
        expect(status == 454, "%s from another address answered %d" % (method, status))
    stranger.close()
    raw.drain()
    raw.expect_datagram("after the stranger's requests")
    raw.request("TEARDOWN", url)
    raw.close()

    # TEARDOWN mid-stream stops the datagrams.
    _, url = play(client, path)
    raw = start_raw(client, url)
    raw.expect_datagram("before TEARDOWN")
    status, _, _ = raw.request("TEARDOWN", url)
    expect(status == 200, "TEARDOWN answered %d" % status)
    expect_quiet(raw, "TEARDOWN")
    raw.close()

    # The app's "stop" after the player's TEARDOWN still stores how far it got, and the next
    # "play" that asks to resume starts there.
    stopped = client.session_command(PATH_VIDEO, "stop", {"path": path, "progress": RESUME_PERCENT})
    expect_ok(stopped, "stop with progress after TEARDOWN")
    played, url = play(client, path, {"seek": -1})
    resumed = float(played.get("seek", -1))
    wanted = CLIP_SECONDS * RESUME_PERCENT / 100
    expect(abs(resumed - wanted) <= DURATION_SLACK,
           "after a stop at %g %% the play resumed at %r s, not about %g s"
           % (RESUME_PERCENT, played.get("seek"), wanted))
    # The stored point goes with the URL: the player gets the rest from there.
    rest = receive_with_ffmpeg(url, work / "resumed.mkv")
    expect(abs(rest - (CLIP_SECONDS - resumed)) <= DURATION_SLACK,
           "resumed at %g s ffmpeg received %.3f s" % (resumed, rest))
    expect_ok(client.session_command(PATH_VIDEO, "clear-progress", {"path": path}),
              "clear the progress")

    # So does closing the control connection.
    _, url = play(client, path)
    raw = start_raw(client, url)
    raw.expect_datagram("before the close")
    raw.control.close()
    expect_falls_silent(raw, "the control connection closed")
    for sock in raw.sockets():
        sock.close()

    # The session ends with the logout: its URL is then a session that is not found.
    expect_ok(client.logout(), "logout")
    ended = RtspClient(client.port)
    for method in ("DESCRIBE", "OPTIONS"):
        status, _, _ = ended.request(method, url, {"Accept": "application/sdp"})
        expect(status == 454, "%s of an ended session answered %d" % (method, status))
    ended.close()
    return "ffmpeg received %.3f s, %.3f s from %g s in the URL and %.3f s with -ss; raw " \
        "client: %d RTP datagrams in %.2f s, %d sender reports" % (
            whole, rest, SEEK_SECONDS, later, len(rtp_times), span, len(reports))


def main(argv=None):
    def prepare(root):
        (root / "work").mkdir()
        (root / "media").mkdir()
        av_clip(root / "media" / CLIP_NAME, CLIP_SECONDS)

    def scenario(daemon, root):
        plumedaemon.share_folder(daemon.folder, "Videos", "video", root / "media")
        with daemonscript.client(daemon) as client:
            return road(client, root / "work")

    return daemonscript.main("daemon-rtsp-road", __doc__, argv, "plume-rtsp-", prepare,
                             scenario)


if __name__ == "__main__":
    sys.exit(main())
