#!/usr/bin/python3
"""The fault soak: the plug-in runs many misbehaving cameras beside a good one, on loopback, for minutes.

    tools/soak/soak.py [--minutes 30] [--build-dir DIR] [--no-build] [--warmup SECONDS] [--keep]

Starts, on 127.0.0.1 and ports the system picks:
  - the fault cameras of tools/rtspserver/fault_peer.py (through scripted_peer.py --faults), each
    replaying H.264 clips encoded once at the start and misbehaving in one way: refused connections,
    stalls with the connection open, a close after the first picture, 503 at SETUP and at PLAY, a stale
    Digest nonce, and a stream with resolution changes, SSRC changes, timestamp jumps, lost first and
    last FU fragments, 8 MB access units (a picture with a filler unit, and a key picture of eight
    slices), and garbage between interleaved frames; over UDP and TCP;
  - the good camera: the GStreamer RTSP server replaying the first clip (tools/soak/clip_server.py,
    Digest), no live encoder;
  - one device simulator (tools/devicesim) per camera with the ISAPI camera of
    tools/devicesim/mainjob_camera.py, whose RTSP port is the camera's;
then runs the soak host (torvane_soak_host) with the plug-in and every camera configured. The host
writes what it receives per stream in segments that start at key pictures; each segment is checked as
it finishes and removed: ffmpeg must decode it without a word, and every picture a stream delivers
must be one a camera sent, with all its slices whole (ffmpeg conceals a picture that lacks slices
without a word). Every few seconds it prints the host's resident memory, its open descriptors, the
good camera's pictures and the corrupt ones so far.

Exits non-zero when the host crashes or reports a buffer fault, when any corrupt picture reached the
host, when the good camera delivered less than half its pictures, or when memory or descriptors grow
after the warm-up (a quarter of the run, 60 to 180 s; runs with less than a minute after it are not
judged for growth): the Theil-Sen slope of the samples (robust to single outliers), carried over the
measured span, and the rise of the last quarter's median over the first quarter's must both exceed
the limit (memory: 8 MB or 5 %; descriptors: 4).
Run with Debian's /usr/bin/python3 (the RTSP server needs GObject introspection).
"""

import argparse
import hashlib
import json
import os
import queue
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from xml.sax.saxutils import quoteattr

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "devicesim"))
sys.path.insert(0, os.path.join(ROOT, "tools", "rtspserver"))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import fault_peer  # noqa: E402
import mainjob_camera  # noqa: E402
from mainjob import Child  # noqa: E402

PYTHON = "/usr/bin/python3"
CLIP_SERVER = os.path.join(ROOT, "tools", "soak", "clip_server.py")
PEER = os.path.join(ROOT, "tools", "rtspserver", "scripted_peer.py")
DEVICESIM = os.path.join(ROOT, "tools", "devicesim", "devicesim.py")
PLUGIN_ID = 0x350000
GOOD_FPS = 25
CLIPS = [(320, 240), (352, 288)]

# The cameras after the good one (device 1): name, fault mode, transport.
FAULT_CAMERAS = [
    ("refuse", "refuse", "tcp"),
    ("stall-tcp", "stall", "tcp"),
    ("stall-udp", "stall", "udp"),
    ("close-tcp", "close_after_first_frame", "tcp"),
    ("close-udp", "close_after_first_frame", "udp"),
    ("503-tcp", "503", "tcp"),
    ("503-udp", "503", "udp"),
    ("stale-tcp", "stale_nonce", "tcp"),
    ("stream-tcp", "stream", "tcp"),
    ("stream-udp", "stream", "udp"),
]


def say(text):
    print(text, flush=True)


def drain(child, path):
    """Copies a helper's standard error to a file, so that a chatty helper never blocks on a full pipe."""
    def copy():
        with open(path, "a") as out:
            for line in child.process.stderr:
                if out.tell() < (16 << 20):
                    out.write(line)
                    out.flush()
    threading.Thread(target=copy, daemon=True).start()
    return child


def source_of(device):
    return PLUGIN_ID | (device << 8)


def make_clips(work):
    """Clips encoded once: parameter sets before each key picture, one a second, one slice a picture;
    and one key picture of about 9.4 MB in eight slices (noise, nearly lossless), in a third size."""
    paths = []
    for width, height in CLIPS:
        path = os.path.join(work, "clip-%dx%d.264" % (width, height))
        encode(["-f", "lavfi", "-i", "testsrc2=size=%dx%d:rate=25" % (width, height), "-t", "4", "-c:v", "libx264",
                "-preset", "veryfast", "-profile:v", "baseline", "-x264-params",
                "keyint=25:min-keyint=25:scenecut=0:repeat-headers=1:slices=1:bframes=0"], path)
        paths.append(path)
    path = os.path.join(work, "clip-big.264")
    encode(["-f", "lavfi", "-i", "nullsrc=s=3200x1800:r=25,geq=lum='random(1)*255':cb=128:cr=128", "-frames:v", "1",
            "-c:v", "libx264", "-preset", "ultrafast", "-qp", "2", "-profile:v", "baseline", "-x264-params",
            "slices=8:repeat-headers=1"], path)
    paths.append(path)
    return paths


def encode(arguments, path):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y"] + arguments + ["-f", "h264", path], check=True,
                   timeout=120)


def picture_digest(units):
    return hashlib.sha1(b"".join(u for u in units if fault_peer.is_slice(u))).digest()


def picture_digests(paths):
    """What a whole picture's slices hash to, for every picture of the clips."""
    digests = set()
    for path in paths:
        digests.update(picture_digest(p) for p in fault_peer.Clip(path).pictures)
    return digests


class DeviceSim:
    def __init__(self, credentials, rtsp_port, width, height, errors):
        self.child = drain(Child([PYTHON, DEVICESIM], "device simulator"), errors)
        ports = json.loads(self.child.first_line)
        self.http_port = ports["http"]
        self.control_port = ports["control"]
        self.post("/config", {"auth": "digest", "user": credentials[0], "password": credentials[1],
                              "realm": "IP Camera"})
        self.post("/rules", mainjob_camera.rules(rtsp_port=rtsp_port, width=width, height=height, fps=GOOD_FPS))

    def post(self, path, body):
        import urllib.request
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.control_port, path),
                                         data=json.dumps(body).encode(), method="POST")
        with urllib.request.urlopen(request, timeout=10) as reply:
            reply.read()

    def stop(self):
        self.child.stop()


def configuration(credentials, devices):
    """devices: (number, http port, transport)."""
    parts = []
    for number, port, transport in devices:
        parts.append('<Device Number="%d" Enabled="1" ipAddress=%s Port="%d" HttpConfig="1" username=%s password=%s />'
                     % (number, quoteattr("127.0.0.1#transport=" + transport), port, quoteattr(credentials[0]),
                        quoteattr(credentials[1])))
    return '<?xml version="1.0" ?>\n<Qarn Delta="1"><Devices ID="%d">%s</Devices></Qarn>\n' % (PLUGIN_ID, "".join(parts))


class SegmentChecker:
    """Checks finished segments one by one on a thread: ffmpeg decodes them without a word, and
    every picture of the checked streams is one a camera sent, as it was sent."""

    def __init__(self, digests, checked_sources, keep_folder):
        self.digests = digests
        self.checked_sources = checked_sources
        self.keep_folder = keep_folder
        self.queue = queue.Queue()
        self.lock = threading.Lock()
        self.segments = 0
        self.decode_errors = {}     # source -> segments with decoder output
        self.foreign_pictures = {}  # source -> pictures not sent as they are
        self.pictures = {}
        self.examples = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def add(self, source, path):
        self.queue.put((source, path))

    def finish(self):
        self.queue.put(None)
        self.thread.join()

    def corrupt(self):
        with self.lock:
            return sum(self.decode_errors.values()) + sum(self.foreign_pictures.values())

    def run(self):
        while True:
            item = self.queue.get()
            if item is None:
                return
            source, path = item
            try:
                self.check(source, path)
            except (OSError, subprocess.TimeoutExpired) as e:
                say("segment %s: %s" % (path, e))

    def check(self, source, path):
        decode = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "h264", "-i", path, "-f", "null", "-"],
                                capture_output=True, text=True, timeout=300)
        errors = decode.returncode != 0 or bool(decode.stderr.strip())
        foreign = 0
        pictures = 0
        if source in self.checked_sources:
            with open(path, "rb") as f:
                for picture in fault_peer.pictures_of(fault_peer.split_nals(f.read())):
                    pictures += 1
                    foreign += picture_digest(picture) not in self.digests
        with self.lock:
            self.segments += 1
            self.pictures[source] = self.pictures.get(source, 0) + pictures
            if errors:
                self.decode_errors[source] = self.decode_errors.get(source, 0) + 1
            if foreign:
                self.foreign_pictures[source] = self.foreign_pictures.get(source, 0) + foreign
        if (errors or foreign) and len(self.examples) < 10:
            kept = os.path.join(self.keep_folder, os.path.basename(path))
            shutil.copy(path, kept)
            self.examples.append("0x%08x: %s%s (kept as %s)" % (source, "%d pictures never sent so; " % foreign if foreign else "",
                                                                 decode.stderr.strip().splitlines()[:3], kept))
        os.remove(path)


def theil_sen(points):
    slopes = []
    for i in range(len(points)):
        for j in range(i + 1, len(points)):
            dt = points[j][0] - points[i][0]
            if dt > 0:
                slopes.append((points[j][1] - points[i][1]) / dt)
    slopes.sort()
    return slopes[len(slopes) // 2] if slopes else 0.0


def median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else 0


def grows(samples, limit):
    """(grows, projected growth, rise of medians) for (seconds, value) samples after the warm-up."""
    if len(samples) < 8:
        return False, 0.0, 0
    span = samples[-1][0] - samples[0][0]
    projected = theil_sen(samples) * span
    quarter = max(2, len(samples) // 4)
    rise = median([v for _, v in samples[-quarter:]]) - median([v for _, v in samples[:quarter]])
    return projected > limit and rise > limit / 2, projected, rise


def read_proc(pid):
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) * 1024
    return rss, len(os.listdir("/proc/%d/fd" % pid))


def find_programs(args):
    build = os.path.abspath(args.build_dir)
    plugin = os.path.join(build, "plugin", "libTorvane.so")
    host = os.path.join(build, "tools", "soak", "torvane_soak_host")
    if not args.no_build:
        subprocess.run(["cmake", "-S", ROOT, "-B", build], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "--target", "Torvane", "torvane_soak_host", "-j6"], check=True,
                       stdout=subprocess.DEVNULL)
    for path in (plugin, host):
        if not os.path.exists(path):
            raise RuntimeError("missing %s (build it first)" % path)
    return plugin, host


class HostOutput:
    """Reads the soak host's lines: finished segments go to the checker, the latest stats are kept."""

    def __init__(self, process, checker):
        self.process = process
        self.checker = checker
        self.stats = {}
        self.logs = 0
        self.problems = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        for line in self.process.stdout:
            words = line.split()
            if not words:
                continue
            if words[0] == "SEGMENT" and len(words) >= 4:
                self.checker.add(int(words[1], 16), words[3])
            elif words[0] == "STATS":
                stats = {}
                for w in words[2:]:
                    name, _, value = w.partition("=")
                    if name.startswith("0x"):
                        frames, keys, size = value.split("/")
                        stats[int(name, 16)] = (int(frames), int(keys), int(size))
                    elif name == "logs":
                        self.logs = int(value)
                self.stats = stats
            elif words[0] == "PROBLEM":
                self.problems.append(line.strip())


def fault_counts(peer):
    peer.process.stdin.write("stats\n")
    peer.process.stdin.flush()
    return json.loads(peer.process.stdout.readline())


def run(args):
    plugin, host_program = find_programs(args)
    work = tempfile.mkdtemp(prefix="soak-")
    os.chmod(work, 0o700)
    segments = os.path.join(work, "segments")
    kept = os.path.join(work, "kept")
    os.makedirs(segments)
    os.makedirs(kept)
    credentials = ("admin", secrets.token_urlsafe(12))
    children = []
    sims = []
    host = None
    failures = []
    try:
        clips = make_clips(work)
        digests = picture_digests(clips)
        peer_config = {"clips": clips, "digest": {"user": credentials[0], "password": credentials[1]},
                       "cameras": [{"name": name, "mode": mode} for name, mode, _ in FAULT_CAMERAS]}
        peer = drain(Child([PYTHON, PEER, "--faults", json.dumps(peer_config)], "fault cameras"),
                     os.path.join(work, "fault-cameras.err"))
        children.append(peer)
        ports = json.loads(peer.first_line)
        good = Child([PYTHON, CLIP_SERVER, "--clip", clips[0], "--path", mainjob_camera.MAIN_STREAM_PATH, "--fps",
                      str(GOOD_FPS), "--auth", "digest", "--user", credentials[0], "--password", credentials[1]],
                     "RTSP server")
        drain(good, os.path.join(work, "rtsp-server.err"))
        children.append(good)
        good_port = int(re.match(r"PORT (\d+)", good.first_line).group(1))

        devices = []
        sim = DeviceSim(credentials, good_port, 320, 240, os.path.join(work, "devicesim.err"))
        sims.append(sim)
        devices.append((1, sim.http_port, args.good_transport))
        names = {source_of(1): "good"}
        for n, (name, mode, transport) in enumerate(FAULT_CAMERAS, start=2):
            sim = DeviceSim(credentials, ports[name], 320, 240, os.path.join(work, "devicesim.err"))
            sims.append(sim)
            devices.append((n, sim.http_port, transport))
            names[source_of(n)] = name
        # Every camera replays the clips, the good one included: each picture must arrive as sent.
        checked_sources = {source_of(n) for n in range(1, 2 + len(FAULT_CAMERAS))}
        config_path = os.path.join(work, "config.xml")
        with os.fdopen(os.open(config_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(configuration(credentials, devices))

        checker = SegmentChecker(digests, checked_sources, kept)
        # The host's globals first: failed cameras and streams are tried again every few seconds
        # instead of every 300, so that an hour of reconnects fits in minutes.
        globals_path = os.path.join(work, "globals.xml")
        with open(globals_path, "w") as f:
            f.write('<?xml version="1.0" ?>\n<Qarn Delta="0"><Servers><Server><Globals SecondsPerConnect="%d" />'
                    '</Server></Servers></Qarn>\n' % args.seconds_per_connect)
        host = subprocess.Popen([host_program, "--segment-seconds", str(args.segment_seconds), plugin, segments,
                                 globals_path, config_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=work)
        output = HostOutput(host, checker)
        say("Soak for %g min: %d fault cameras and a good one (%s), host pid %d, work folder %s" %
            (args.minutes, len(FAULT_CAMERAS), args.good_transport, host.pid, work))

        begin = time.monotonic()
        end = begin + args.minutes * 60
        # Every fault, the 8 MB pictures included, has reached each stream within the first half minute.
        warmup = args.warmup if args.warmup is not None else min(180.0, max(60.0, args.minutes * 60 * 0.25))
        rss_samples, fd_samples = [], []
        first = last = None
        next_print = 0
        while time.monotonic() < end:
            time.sleep(min(args.sample_seconds, max(0.1, end - time.monotonic())))
            if host.poll() is not None:
                failures.append("the host ended during the run (exit %s)" % host.returncode)
                break
            t = time.monotonic() - begin
            rss, fds = read_proc(host.pid)
            if first is None:
                first = (rss, fds)
            last = (rss, fds)
            if t >= warmup:
                rss_samples.append((t, rss))
                fd_samples.append((t, fds))
            if t >= next_print:
                next_print = t + args.print_seconds
                good_frames = output.stats.get(source_of(1), (0, 0, 0))[0]
                say("t=%5.0fs rss=%6.1f MB fds=%3d good_frames=%6d corrupt=%d segments=%d logs=%d%s" %
                    (t, rss / 1048576.0, fds, good_frames, checker.corrupt(), checker.segments, output.logs,
                     "" if t >= warmup else " (warm-up)"))
        faults = fault_counts(peer)
        elapsed = time.monotonic() - begin
        if host.poll() is None:
            host.stdin.close()
            try:
                host.wait(60)
            except subprocess.TimeoutExpired:
                failures.append("the host did not stop within 60 s")
                host.kill()
                host.wait(10)
            if host.returncode not in (0, None):
                failures.append("the host reported problems (exit %d)" % host.returncode)
        output.thread.join(10)
        checker.finish()

        judged = len(rss_samples) >= 8 and rss_samples[-1][0] - rss_samples[0][0] >= 60
        rss_grows, rss_projected, rss_rise = grows(rss_samples, max(8 << 20, 0.05 * (rss_samples[0][1] if rss_samples else 0)))
        fd_grows, fd_projected, fd_rise = grows(fd_samples, 4)
        if not judged:
            say("Growth not judged: less than a minute of samples after the %g s warm-up." % warmup)
        elif rss_grows:
            failures.append("memory grows: %+.1f MB over the measured span (median rise %+.1f MB)" %
                            (rss_projected / 1048576.0, rss_rise / 1048576.0))
        if judged and fd_grows:
            failures.append("descriptors grow: %+.1f over the measured span (median rise %+d)" % (fd_projected, fd_rise))
        good_frames = output.stats.get(source_of(1), (0, 0, 0))[0]
        if good_frames < 0.5 * GOOD_FPS * elapsed:
            failures.append("the good camera delivered %d pictures in %.0f s (expected about %d)" %
                            (good_frames, elapsed, GOOD_FPS * elapsed))
        corrupt = checker.corrupt()
        if corrupt:
            failures.append("%d corrupt pictures or undecodable segments reached the host" % corrupt)
        for problem in output.problems:
            failures.append(problem)

        # A closed port cannot count the connections it refuses: the plug-in's log lines do.
        try:
            with open(os.path.join(segments, "log.txt"), errors="replace") as f:
                refused = sum("Connection refused" in line for line in f)
        except OSError:
            refused = 0
        faults["faults"]["refused"] = refused
        say("")
        say("== Per stream (pictures, key pictures, segments with decoder output, pictures not as sent)")
        for source in sorted(names):
            frames, keys, size = output.stats.get(source, (0, 0, 0))
            say("  %-11s 0x%08x  %7d pictures  %5d key  %8.1f MB  decode errors %d  not as sent %d/%d" %
                (names[source], source, frames, keys, size / 1048576.0, checker.decode_errors.get(source, 0),
                 checker.foreign_pictures.get(source, 0), checker.pictures.get(source, 0)))
        say("== Faults injected: " + ", ".join("%s=%d" % kv for kv in sorted(faults["faults"].items())))
        say("== Connections per fault camera: " + ", ".join("%s=%d" % kv for kv in sorted(faults["connections"].items())))
        for example in checker.examples:
            say("  corrupt: " + example)
        say("SUMMARY minutes=%.1f rss_start=%.1fMB rss_end=%.1fMB rss_trend=%+.1fMB fds_start=%d fds_end=%d "
            "fds_trend=%+.1f good_frames=%d corrupt=%d segments=%d faults=%d log_lines=%d" %
            (elapsed / 60, first[0] / 1048576.0 if first else 0, last[0] / 1048576.0 if last else 0,
             rss_projected / 1048576.0, first[1] if first else 0, last[1] if last else 0, fd_projected, good_frames,
             corrupt, checker.segments, sum(faults["faults"].values()), output.logs))
    finally:
        if host is not None and host.poll() is None:
            host.kill()
            host.wait(10)
        for sim in sims:
            sim.stop()
        for child in children:
            child.stop()
    for f in failures:
        say("FAILED: " + f)
    if not failures:
        say("RESULT: ok")
    if args.keep or failures:
        say("Work folder kept: %s (host log in segments/log.txt)" % work)
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--no-build", action="store_true", help="use the programs in the build folder as they are")
    parser.add_argument("--warmup", type=float, help="seconds before growth is measured (default: a quarter of "
                        "the run, at least 60 and at most 180; growth is judged on a minute or more after it)")
    parser.add_argument("--sample-seconds", type=float, default=5)
    parser.add_argument("--print-seconds", type=float, default=30)
    parser.add_argument("--segment-seconds", type=int, default=20)
    parser.add_argument("--seconds-per-connect", type=int, default=2,
                        help="the host's reconnect interval for failed cameras and streams (default 2)")
    parser.add_argument("--good-transport", default="tcp", choices=["tcp", "udp"])
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        return run(args)
    except (RuntimeError, subprocess.CalledProcessError, subprocess.TimeoutExpired, OSError, ValueError) as e:
        say("FAILED: %s" % e)
        return 1


if __name__ == "__main__":
    sys.exit(main())
