"""The whole plug-in as a receiver of the N-stream benchmark (tools/bench/nstream.py uses it).

The real shared library runs in a lean host (torvane_bench_host, which counts frames and keeps none)
with N configured ISAPI cameras: one device simulator process answers each camera's HTTP API on a
port of its own (127.0.0.1, told apart by port), with the main-job camera's rules, whose RTSP port is
the benchmark server's; every camera asks for its stream over RTSP/TCP. The configuration document is
written as the main job and the fault soak write theirs.

measure() waits (bounded) until every addressable camera delivers, then measures the host process
over the window: CPU % of one core, RSS, descriptors, and the frames each stream received in the
window against the pictures the server sent, so that a stalled plug-in cannot pass for a cheap one.
"""

import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "devicesim"))
sys.path.insert(0, os.path.join(ROOT, "tools", "soak"))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import mainjob_camera  # noqa: E402
from soak import configuration  # noqa: E402

PYTHON = "/usr/bin/python3"
DEVICESIM = os.path.join(ROOT, "tools", "devicesim", "devicesim.py")
# Frames reach the host under the device's number in one byte: the 256th camera has no address.
ADDRESSABLE_DEVICES = 255
CONTEXT_MASK = 0x0FFFFFFF


def addressable(n):
    return min(n, ADDRESSABLE_DEVICES)


def device_of(source):
    return (source >> 8) & 0xFF


def camera_rules(rtsp_port):
    """The main-job camera at 1080p25 whose alert stream stays open and silent: a simulator thread
    blocked on the connection instead of one polling for events, for hundreds of cameras."""
    rules = mainjob_camera.rules(rtsp_port=rtsp_port, width=1920, height=1080, fps=25)
    for rule in rules:
        if rule.get("action") == "stream":
            rule.clear()
            rule.update({"method": "GET", "path": "/ISAPI/Event/notification/alertStream", "action": "hold",
                         "headers": {"Content-Type": "multipart/mixed; boundary=%s" % mainjob_camera.BOUNDARY}})
    return rules


class Counts:
    """One COUNTS line of the host: seconds, frames per source, log counts."""

    def __init__(self, line):
        words = line.split()
        self.seconds = float(words[1])
        self.frames = {}
        self.logs = {}
        for word in words[2:]:
            name, _, value = word.partition("=")
            if name.startswith("0x"):
                self.frames[int(name, 16)] = int(value.split("/")[0])
            else:
                self.logs[name] = int(value)

    def streams(self):
        """Frames per device number (context bits dropped, every stream of a device counted once)."""
        out = {}
        for source, frames in self.frames.items():
            key = source & CONTEXT_MASK
            out[key] = out.get(key, 0) + frames
        return out


class BenchHost:
    """The lean host process: asked for counts through its standard input."""

    def __init__(self, program, plugin, documents, work):
        # The host runs in the work folder (the plug-in keeps its Torvane.xml there).
        command = [os.path.abspath(program), "--log", os.path.join(work, "log.txt"), os.path.abspath(plugin)]
        self.process = subprocess.Popen(command + documents,
                                        cwd=work, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=open(os.path.join(work, "host.err"), "w"), text=True, bufsize=1)
        self.lines = []
        self.arrived = threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            with self.arrived:
                self.lines.append(line.rstrip("\n"))
                self.arrived.notify_all()
        with self.arrived:
            self.arrived.notify_all()

    def counts(self, timeout=10.0):
        with self.arrived:
            seen = sum(l.startswith("COUNTS") for l in self.lines)
        try:
            self.process.stdin.write("counts\n")
            self.process.stdin.flush()
        except OSError:
            return None
        end = time.monotonic() + timeout
        with self.arrived:
            while True:
                found = [l for l in self.lines if l.startswith("COUNTS")]
                if len(found) > seen:
                    return Counts(found[-1])
                left = end - time.monotonic()
                if left <= 0 or self.process.poll() is not None:
                    return None
                self.arrived.wait(left)

    def stop(self):
        """Closes the plug-in; returns its PROBLEM lines."""
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        with self.arrived:
            return [l for l in self.lines if l.startswith("PROBLEM")]


class DeviceSimulator:
    """One simulator process with a device port per camera, Digest authentication."""

    def __init__(self, n, rtsp_port, credentials, work):
        self.process = subprocess.Popen([PYTHON, DEVICESIM, "--ports", str(n)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=open(os.path.join(work, "devicesim.err"), "w"),
                                        text=True)
        first = self.process.stdout.readline()
        if not first:
            raise RuntimeError("the device simulator did not start (see %s)" % os.path.join(work, "devicesim.err"))
        ports = json.loads(first)
        self.ports = ports.get("http_ports", [ports["http"]])
        self.control = ports["control"]
        self.post("/config", {"auth": "digest", "user": credentials[0], "password": credentials[1],
                              "realm": "IP Camera"})
        self.post("/rules", camera_rules(rtsp_port))

    def post(self, path, body):
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.control, path),
                                         data=json.dumps(body).encode(), method="POST")
        with urllib.request.urlopen(request, timeout=10) as reply:
            reply.read()

    def stop(self):
        try:
            self.process.stdin.close()
            self.process.wait(10)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()


class Result:
    def __init__(self):
        self.cpu = self.rss_mib = 0.0
        self.fds = 0
        self.live = 0              # streams that received frames in the window
        self.expected_streams = 0
        self.frames_min = self.frames_median = 0
        self.frames_expected = 0   # pictures a stream is sent in the window
        self.received = self.sent = 0
        self.startup = None        # seconds until every addressable camera delivered, None: never
        self.emfile = self.errors = 0
        self.problems = []
        self.ended = None          # the host's exit status when it ended before the window closed
        self.work = None


def measure(n, rtsp_port, server, host_program, plugin, window, proc_stats, fps, startup_limit=None, keep=False):
    """server: the benchmark server (its written() counts the pictures it has sent); proc_stats(pids) ->
    (clock ticks, RSS KiB, descriptors)."""
    result = Result()
    result.expected_streams = addressable(n)
    work = tempfile.mkdtemp(prefix="nstream-plugin-")
    os.chmod(work, 0o700)  # the configuration holds the cameras' password
    credentials = ("admin", "pw" + secrets.token_urlsafe(12))
    sim = host = None
    try:
        sim = DeviceSimulator(n, rtsp_port, credentials, work)
        config = os.path.join(work, "config.xml")
        with os.fdopen(os.open(config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(configuration(credentials, [(i + 1, port, "tcp") for i, port in enumerate(sim.ports)]))
        host = BenchHost(host_program, plugin, [config], work)
        begin = time.monotonic()
        limit = startup_limit if startup_limit is not None else 30 + 0.25 * n
        while time.monotonic() - begin < limit and host.process.poll() is None:
            counts = host.counts()
            if counts and sum(1 for f in counts.streams().values() if f > 0) >= result.expected_streams:
                result.startup = time.monotonic() - begin
                break
            time.sleep(0.5)
        # Let the cameras' start-up requests end before the window opens.
        time.sleep(2.0)
        first = host.counts()
        sent_before = server.written()
        t1, _, _ = proc_stats([host.process.pid])
        w1 = time.monotonic()
        time.sleep(window)
        t2, rss, fds = proc_stats([host.process.pid])
        w2 = time.monotonic()
        last = host.counts()
        sent_after = server.written()
        if first and last:
            seconds = last.seconds - first.seconds
            result.cpu = (t2 - t1) / os.sysconf("SC_CLK_TCK") / (w2 - w1) * 100.0
            before = first.streams()
            per_stream = sorted(f - before.get(s, 0) for s, f in last.streams().items())
            per_stream = [0] * max(0, result.expected_streams - len(per_stream)) + per_stream
            result.live = sum(1 for f in per_stream if f > 0)
            if per_stream:
                result.frames_min = per_stream[0]
                result.frames_median = per_stream[len(per_stream) // 2]
            result.received = sum(per_stream)
            result.frames_expected = int(round(seconds * fps))
            result.emfile = last.logs.get("emfile", 0)
            result.errors = last.logs.get("errors", 0)
        result.sent = sent_after - sent_before
        result.ended = host.process.poll()
        result.rss_mib = rss / 1024.0
        result.fds = fds
    finally:
        if host:
            result.problems = host.stop()
        if sim:
            sim.stop()
        if keep:
            result.work = work
        else:
            shutil.rmtree(work, ignore_errors=True)
    return result
