"""What the household trials share: a run in a private network namespace, the daemon held to
some processors and, when asked, to a memory control group (cgroup v1) whose limit it reads,
films made at test time, players that read an HLS stream as `ffmpeg` does, and the group's
peak and kills.

Not a test: the trials are run by hand against a Release build (see each script's text).
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from urllib.parse import urlsplit

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "support"))
sys.path.insert(0, str(HERE.parent / "tests" / "proc"))

import plumeclient  # noqa: E402
import plumedaemon  # noqa: E402

CGROUP_ROOT = Path("/sys/fs/cgroup/memory")
# The processors left to these trials (0 and 1 run other work).
CPUS = "2-7"
PATH_VIDEO = "/proc/video"
TV_BANDWIDTH = 10240000
TV_SCREEN = (1920, 1080)
# Marks a run already inside its own network namespace.
NETNS_MARK = "HOUSEHOLD_NETNS"


def in_own_network():
    """Runs this script again inside `unshare -n` with lo up, unless it already is."""
    if os.environ.get(NETNS_MARK):
        return
    os.environ[NETNS_MARK] = "1"
    os.execvp("unshare", ["unshare", "-n", "sh", "-c",
                          'ip link set lo up && exec "$0" "$@"', sys.executable]
              + [os.path.abspath(sys.argv[0])] + sys.argv[1:])


def say(text):
    print("[%s] %s" % (time.strftime("%H:%M:%S"), text), flush=True)


class MemoryGroup:
    """A cgroup v1 memory group of `limit` bytes; its peak, failures and kills."""

    def __init__(self, name, limit):
        self.path = CGROUP_ROOT / name
        if self.path.exists():
            self.path.rmdir()
        self.path.mkdir()
        (self.path / "memory.limit_in_bytes").write_text(str(limit))
        self.limit = limit

    def read(self, name):
        return (self.path / name).read_text()

    def usage(self):
        return int(self.read("memory.usage_in_bytes"))

    def peak(self):
        return int(self.read("memory.max_usage_in_bytes"))

    def failures(self):
        return int(self.read("memory.failcnt"))

    def kills(self):
        found = re.search(r"oom_kill (\d+)", self.read("memory.oom_control"))
        return int(found.group(1)) if found else 0

    def stat(self, key):
        found = re.search(r"^%s (\d+)$" % key, self.read("memory.stat"), re.M)
        return int(found.group(1)) if found else 0

    def summary(self):
        return ("peak %d MiB of %d (rss peak not kept; now rss %d MiB, cache %d MiB), "
                "failcnt %d, oom kills %d" % (
                    self.peak() >> 20, self.limit >> 20, self.stat("total_rss") >> 20,
                    self.stat("total_cache") >> 20, self.failures(), self.kills()))

    def remove(self):
        for _ in range(50):
            try:
                self.path.rmdir()
                return
            except OSError:
                time.sleep(0.2)


def wrapper(folder, group):
    """A program that enters `group` (or none) and runs the daemon on CPUS: what
    plumedaemon starts in the daemon's place. Its process id is the daemon's."""
    daemon = os.path.abspath(os.environ.get("PLUME_DAEMON", "build-rel/PlumeDaemon"))
    script = Path(folder) / "daemon-wrapper.sh"
    enter = ("echo $$ > '%s/cgroup.procs' && " % group.path) if group else ""
    script.write_text("#!/bin/sh\n%sexec taskset -c %s '%s' \"$@\"\n" % (enter, CPUS, daemon))
    script.chmod(0o755)
    return str(script)


def start_daemon(root, group=None, log_level=None):
    """The daemon on a fresh data folder below root, in the group; its log level 1 when asked,
    so every stream's start logs what it reserves."""
    if log_level is not None:
        original = plumedaemon.write_settings

        def with_level(data_root, port):
            folder = original(data_root, port)
            with open(folder / "settings.ini", "a", encoding="utf-8") as settings:
                settings.write("[log]\nlevel=%d\n" % log_level)
            return folder
        plumedaemon.write_settings = with_level
    return plumedaemon.start(wrapper(root, group), str(root))


def daemon_log(daemon):
    """The daemon's log as its control link gives it (taro.ServerLog.getLog), one line per
    record; its console when the link does not answer."""
    address = "unix:path=" + plumedaemon.dbus_address_value(
        str(Path(daemon.folder) / "run" / "control"))
    done = subprocess.run(["dbus-send", "--peer=" + address, "--print-reply", "/log",
                           "taro.ServerLog.getLog", "uint32:0", "int32:1000000"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if done.returncode != 0:
        return daemon.output_path.read_text(errors="replace")
    text = done.stdout.decode().split("array of bytes", 1)[-1]
    data = bytes(int(word, 16) for word in re.findall(r"\b[0-9a-f]{2}\b", text))
    return data.decode(errors="replace").replace("\x1e", "\n")


def make_film(path, seconds, size="1920x1080", rate=30):
    """A film: testsrc2 as H.264 High with a tone as AAC, made on CPUS."""
    subprocess.run(["taskset", "-c", CPUS, "ffmpeg", "-hide_banner", "-v", "error", "-y",
                    "-f", "lavfi", "-i", "testsrc2=size=%s:rate=%d:duration=%g"
                    % (size, rate, seconds),
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=%g"
                    % seconds, "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                    "-b:v", "8M", "-c:a", "aac", "-b:a", "128k", "-shortest", str(path)],
                   check=True, timeout=1800)


def pictures(path):
    """Video packets (pictures) ffprobe counts in a file; 0 when it holds none."""
    done = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets",
                           "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0",
                           str(path)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    # The stream is listed under its program and again on its own: the first count holds.
    found = re.search(r"\d+", done.stdout.decode())
    return int(found.group(0)) if found else 0


def gaps(path, stream="v:0", least=0.2):
    """The holes in a file's timeline (packets sorted by time): [(from, to)] of at least
    `least` seconds."""
    done = subprocess.run(["ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                           "packet=pts_time", "-of", "csv=p=0", str(path)],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    times = sorted(float(word) for word in re.findall(r"[-0-9.]+", done.stdout.decode()))
    return [(round(a, 3), round(b, 3)) for a, b in zip(times, times[1:]) if b - a >= least]


def viewer(port, user="", password="", source=None, timeout=120):
    client = plumeclient.PlumeClient(port, plumeclient.load_config_key(), timeout=timeout,
                                     source=source)
    reply = client.hello()
    assert not reply.get("error"), reply
    reply = client.login(user, password, {"screen-width": TV_SCREEN[0],
                                          "screen-height": TV_SCREEN[1]})
    assert not reply.get("error"), reply
    return client


def play(client, path, bandwidth=TV_BANDWIDTH):
    """"play" over HLS: the reply (with "url", or "error" and maybe "retry-after")."""
    return client.session_command(PATH_VIDEO, "play", {"path": path, "protocol": "httplive",
                                                       "bandwidth": bandwidth})


def get(port, url, source=None):
    """(status, body, Retry-After) of a GET of a URL's path on the daemon."""
    connection = plumeclient.http.client.HTTPConnection(
        "127.0.0.1", port, timeout=120, source_address=(source, 0) if source else None)
    try:
        parts = urlsplit(url)
        connection.request("GET", parts.path + ("?" + parts.query if parts.query else ""))
        answer = connection.getresponse()
        return answer.status, answer.read(), answer.getheader("Retry-After")
    finally:
        connection.close()


def playlist_uris(text):
    return [line.strip() for line in text.decode(errors="replace").splitlines()
            if line.strip() and not line.startswith("#")]


def touch_playlists(port, url):
    """What a player does first: the master playlist and its first variant's playlist.
    Returns the statuses."""
    status, body, _ = get(port, url)
    statuses = [status]
    if status == 200:
        variants = playlist_uris(body)
        if variants:
            statuses.append(get(port, variants[0])[0])
    return statuses


class Player:
    """`ffmpeg` reading an HLS URL (copying the stream into a file, or at its own rate with
    `-re`), on CPUS; its pictures counted when it ends."""

    def __init__(self, url, out, realtime=False, options=()):
        self.out = Path(out)
        arguments = ["taskset", "-c", CPUS, "ffmpeg", "-hide_banner", "-nostats", "-v",
                     "warning", "-y"]
        if realtime:
            arguments.append("-re")
        arguments += list(options)
        arguments += ["-i", url, "-map", "0:v:0", "-map", "0:a:0?", "-c", "copy", "-f",
                      "mpegts", str(self.out)]
        self.started = time.monotonic()
        self.process = subprocess.Popen(arguments, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        self.took = None

    def wait(self, seconds):
        try:
            _, err = self.process.communicate(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.process.kill()
            _, err = self.process.communicate()
        self.took = time.monotonic() - self.started
        self.err = err.decode(errors="replace")[-1500:]
        return self.process.returncode

    def leave(self):
        """Closes the player without a stop: the daemon hears nothing more from it."""
        if self.process.poll() is None:
            self.process.kill()
        if self.process.stderr and not self.process.stderr.closed:
            self.process.communicate()


class Sampler(threading.Thread):
    """Samples the daemon's resident size (and its descendants') every `every` s."""

    def __init__(self, pid, every=0.5):
        super().__init__(daemon=True)
        self.pid = pid
        self.every = every
        self.most = 0
        self.most_tree = 0
        self.running = True

    @staticmethod
    def rss(pid):
        try:
            with open("/proc/%d/status" % pid) as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) * 1024
        except OSError:
            pass
        return 0

    def tree(self):
        found = [self.pid]
        try:
            children = subprocess.run(["pgrep", "-P", str(self.pid)], stdout=subprocess.PIPE
                                      ).stdout.split()
        except OSError:
            children = []
        for child in children:
            found.append(int(child))
            grand = subprocess.run(["pgrep", "-P", child.decode()], stdout=subprocess.PIPE
                                   ).stdout.split()
            found += [int(g) for g in grand]
        return found

    def run(self):
        while self.running:
            own = self.rss(self.pid)
            self.most = max(self.most, own)
            self.most_tree = max(self.most_tree, sum(self.rss(p) for p in self.tree()))
            time.sleep(self.every)

    def stop(self):
        self.running = False


def temporary_root(prefix):
    return tempfile.TemporaryDirectory(prefix=prefix, dir=os.environ.get("HOUSEHOLD_TMP"))


def reservations(log):
    """The "may take N MiB" figures the log gives per stream start."""
    return [int(n) for n in re.findall(r"may take (\d+) MiB", log)]


def hwm(pid):
    """The process's peak resident size in MiB; -1 once it ended."""
    try:
        with open("/proc/%d/status" % pid) as status:
            found = re.search(r"VmHWM:\s+(\d+)", status.read())
    except OSError:
        found = None
    return int(found.group(1)) >> 10 if found else -1


def ending(daemon, group, keep=None):
    """Says how the daemon and its group ended; keeps its console in `keep` when given."""
    code = daemon.process.poll()
    say("daemon %s; group: %s" % ("running" if code is None else "ENDED with %s" % code,
                                  group.summary() if group else "none"))
    if keep:
        daemon.output.flush()
        shutil.copy(daemon.output_path, keep)


__all__ = ["shutil"]
