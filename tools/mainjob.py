#!/usr/bin/python3
"""The main job: the plug-in records a simulated ISAPI camera end to end, on loopback.

Starts, on 127.0.0.1 and ports the system picks:
  - the GStreamer RTSP server (tools/rtspserver/serve.py) with the camera's main stream, behind a small
    TCP relay whose port stays the same when the server is stopped and started again (an outage);
  - the device simulator (tools/devicesim/devicesim.py) with the ISAPI camera of
    tools/devicesim/mainjob_camera.py, Digest authentication, its alert stream and talk-back sink;
  - for --transport rtsphs, a TLS front (tools/rtspserver/tls_front.py) before the RTSP relay, with a
    certificate for 127.0.0.1 from a CA made with openssl for the run, which the plug-in trusts through
    TORVANE_CA_FILE; the camera's HTTP port hands TLS handshakes to it (the tunnel goes to that port);
then runs the test host program (torvane_host) with the plug-in and a configuration document for that
camera for the given time, feeds motion events into the alert stream while it runs, and prints the
status documents and events the host received, what the camera was asked, and a one-line summary.
While the host records, a progress line (frames, frame rate, bit rate, events) appears every few
seconds. Runs of 14 s and more add the host's steps, each checked and printed as a STEP line: a PTZ
move and a preset recall, a relay pulse, an alarm input of the camera; runs of 28 s and more also a
change of the stream's resolution, a restart of the plug-in from its Torvane.xml and the removal of
the device (--steps none leaves them out).

    tools/mainjob.py [--seconds 30] [--build-dir DIR] [--transport tcp|udp|rtsph|rtsphs] [--outage START:LENGTH|none]
                     [--freeze START:LENGTH] [--talkback START:LENGTH|none]
                     [--motion-at S] [--video-out FILE] [--strict] [--keep] ...
    tools/mainjob.py --serve      only the camera and its RTSP server, until Ctrl-C or stdin closes
                                  (stdin lines stop-rtsp / start-rtsp make an outage, freeze-rtsp /
                                  thaw-rtsp a silent one)
    tools/mainjob.py --selftest   checks the camera and the RTSP server with curl-like requests and ffprobe

The camera's password is made up for each run unless --password names one; it is written only to the
configuration document in the run's private work folder (mode 0600) and never printed.
Without the programs in the build folder, they are built first (cmake; --no-build skips that).
Run with Debian's /usr/bin/python3 (the RTSP server needs GObject introspection).
"""

import argparse
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from xml.sax.saxutils import quoteattr

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "devicesim"))
sys.path.insert(0, os.path.join(ROOT, "tools", "rtspserver"))
import mainjob_camera  # noqa: E402
import tls_front  # noqa: E402

PYTHON = "/usr/bin/python3"
SERVE = os.path.join(ROOT, "tools", "rtspserver", "serve.py")
TLS_FRONT = os.path.join(ROOT, "tools", "rtspserver", "tls_front.py")
DEVICESIM = os.path.join(ROOT, "tools", "devicesim", "devicesim.py")
PLUGIN_ID = 0x350000
DEVICE_NUMBER = 1


def say(text):
    print(text, flush=True)


# ---------------------------------------------------------------- RTSP server behind a relay

class Relay:
    """A TCP relay on a fixed loopback port. Each connection goes to the port that route(first line)
    names, or is closed when it names none; cut() drops every connection, as a camera whose service
    stopped."""

    def __init__(self, route):
        self.route = route
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.sockets = set()
        self.connections = {}
        self.closed = False
        # Cleared while frozen: connections stay open but carry nothing, as a hung server's.
        self.flowing = threading.Event()
        self.flowing.set()
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.connect, args=(client,), daemon=True).start()

    def connect(self, client):
        # The first line decides where the connection goes (RTSP request, tunnel leg or device API);
        # a TLS handshake (first byte 0x16) goes where route(None) says.
        head = b""
        client.settimeout(10)
        try:
            while b"\n" not in head and len(head) < 8192 and not head.startswith(b"\x16"):
                chunk = client.recv(8192)
                if not chunk:
                    break
                head += chunk
        except OSError:
            pass
        line = None if head.startswith(b"\x16") else head.split(b"\n", 1)[0].decode("latin-1", "replace")
        name, backend = self.route(line)
        if backend is None or not head:
            client.close()
            return
        try:
            server = socket.create_connection(("127.0.0.1", backend), timeout=5)
            server.settimeout(None)
            client.settimeout(None)
            if name != "tunnel":
                server.sendall(head)
        except OSError:
            client.close()
            return
        with self.lock:
            self.sockets.update((client, server))
            self.connections[name] = self.connections.get(name, 0) + 1
        threading.Thread(target=self.pump, args=(server, client), daemon=True).start()
        if name == "tunnel":
            # GStreamer's tunnel cannot read a chunked POST body (HTTP/1.1 clients send one).
            tls_front.dechunk_post(client, server, head)
            return
        self.pump(client, server)

    def pump(self, source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                while not self.flowing.wait(0.2):
                    if self.closed:
                        return
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            with self.lock:
                self.sockets.discard(s)

    def freeze(self, frozen):
        if frozen:
            self.flowing.clear()
        else:
            self.flowing.set()

    def cut(self):
        with self.lock:
            sockets = list(self.sockets)
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.closed = True
        self.flowing.set()
        self.cut()
        self.listener.close()


class Child:
    """A helper process that reports its port on its first stdout line and ends when its stdin closes."""

    def __init__(self, args, name):
        self.name = name
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.first_line = self.process.stdout.readline().strip()
        if not self.first_line:
            error = self.process.stderr.read()
            raise RuntimeError("%s did not start: %s" % (name, error.strip()[-2000:]))

    def stop(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
            except OSError:
                pass
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)


class RtspService:
    """The camera's RTSP service: the GStreamer server and the relay in front of it."""

    def __init__(self, args, credentials):
        self.args = args
        self.credentials = credentials
        self.backend = None
        self.relay = Relay(lambda line: ("rtsp", self.backend))
        self.server = None
        self.starts = 0
        self.start()

    def start(self):
        command = [PYTHON, SERVE, "--path", mainjob_camera.MAIN_STREAM_PATH, "--video", "h264",
                   "--width", str(self.args.width), "--height", str(self.args.height), "--fps", str(self.args.fps),
                   "--shared"]
        if self.args.rtsp_auth != "none":
            command += ["--auth", self.args.rtsp_auth, "--user", self.credentials[0],
                        "--password", self.credentials[1]]
        self.server = Child(command, "RTSP server")
        match = re.match(r"PORT (\d+)", self.server.first_line)
        if not match:
            raise RuntimeError("RTSP server: %s" % self.server.first_line)
        self.backend = int(match.group(1))
        self.starts += 1

    def stop(self):
        self.backend = None
        self.relay.cut()
        if self.server is not None:
            self.server.stop()
            self.server = None

    def close(self):
        self.stop()
        self.relay.close()

    @property
    def port(self):
        return self.relay.port


class TlsFront:
    """The camera's HTTPS port for the tunnel: a CA and a certificate for 127.0.0.1 made for the run, and
    a TLS front before the RTSP relay (so an outage of the server cuts the tunnel too)."""

    def __init__(self, work, rtsp_port):
        self.ca = os.path.join(work, "ca.pem")
        cert, key = os.path.join(work, "server.pem"), os.path.join(work, "server.key")
        ext = os.path.join(work, "ext.cnf")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        quiet = {"check": True, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=Main job CA", "-keyout", os.path.join(work, "ca.key"), "-out", self.ca], **quiet)
        subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", key,
                        "-out", os.path.join(work, "server.csr")], **quiet)
        subprocess.run(["openssl", "x509", "-req", "-in", os.path.join(work, "server.csr"), "-CA", self.ca, "-CAkey",
                        os.path.join(work, "ca.key"), "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", cert],
                       **quiet)
        self.front = Child([PYTHON, TLS_FRONT, cert, key, str(rtsp_port)], "TLS front")
        match = re.match(r"PORT (\d+)", self.front.first_line)
        if not match:
            raise RuntimeError("TLS front: %s" % self.front.first_line)
        self.port = int(match.group(1))

    def stop(self):
        self.front.stop()


# ---------------------------------------------------------------- the camera (device simulator)

class Camera:
    """The device simulator behind the camera's HTTP port. As on a camera, the same port also carries
    RTSP tunnelled through HTTP: connections for the stream paths go to the RTSP server."""

    def __init__(self, args, credentials, rtsp):
        self.sim = Child([PYTHON, DEVICESIM], "device simulator")
        ports = json.loads(self.sim.first_line)
        self.sim_port = ports["http"]
        self.control_port = ports["control"]
        self.tls_port = None  # the TLS front of an rtsphs tunnel on the same port, when there is one
        self.front = Relay(lambda line: self.route(line, rtsp))
        self.http_port = self.front.port
        self.post("/config", {"auth": args.http_auth, "user": credentials[0], "password": credentials[1],
                              "realm": "IP Camera"})
        self.post("/rules", mainjob_camera.rules(rtsp_port=rtsp.port, width=args.width, height=args.height,
                                                 fps=args.fps, dome=args.camera == "dome"))

    def route(self, line, rtsp):
        if line is None:
            return ("tls", self.tls_port) if self.tls_port else ("tls", None)
        words = line.split()
        if len(words) >= 2 and words[1].startswith(mainjob_camera.STREAM_PATH_PREFIX):
            return "tunnel", rtsp.backend
        return "http", self.sim_port

    def control(self, method, path, body=None):
        data = json.dumps(body).encode("utf-8") if body is not None else None
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.control_port, path), data=data,
                                         method=method)
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.read().decode("utf-8")

    def post(self, path, body):
        return self.control("POST", path, body)

    def feed_alert(self, event="VMD", state="active", channel=1):
        part = mainjob_camera.alert_part(event, state, channel)
        self.post("/stream/feed", {"name": mainjob_camera.ALERT_STREAM, "hex": part.hex()})

    def alert_status(self):
        return json.loads(self.control("GET", "/stream?name=" + mainjob_camera.ALERT_STREAM))

    def talkback(self):
        return json.loads(self.control("GET", "/sink?name=" + mainjob_camera.TALKBACK_SINK))["requests"]

    def requests(self):
        out = []
        for line in self.control("GET", "/log").splitlines():
            fields = line.split("\t")
            if len(fields) >= 8:
                body = ""
                if len(fields) >= 9 and fields[1] == "PUT":
                    try:
                        body = bytes.fromhex(fields[8]).decode("utf-8", "replace")
                    except ValueError:
                        pass
                out.append({"method": fields[1], "path": fields[2], "auth_ok": fields[6] == "1",
                            "status": int(fields[7]), "body": body})
        return out

    def stop(self):
        self.front.close()
        self.sim.stop()


# ---------------------------------------------------------------- the run

def device_attributes(args, credentials, http_port):
    """The Device element's connection attributes, as the host sends them with every change of the device."""
    address = "127.0.0.1"
    if args.transport:
        address += "#transport=" + args.transport
    return ('Enabled="1" ipAddress=%s Port="%d" HttpConfig="1" username=%s password=%s'
            % (quoteattr(address), http_port, quoteattr(credentials[0]), quoteattr(credentials[1])))


def configuration(args, credentials, http_port):
    device = '<Device Number="%d" %s />' % (DEVICE_NUMBER, device_attributes(args, credentials, http_port))
    return '<?xml version="1.0" ?>\n<Qarn Delta="1"><Devices ID="%d">%s</Devices></Qarn>\n' % (PLUGIN_ID, device)


def find_programs(args):
    build = os.path.abspath(args.build_dir)
    plugin = args.plugin or os.path.join(build, "plugin", "libTorvane.so")
    host = args.host or os.path.join(build, "tools", "testhost", "torvane_host")
    if (not os.path.exists(plugin) or not os.path.exists(host)) and not args.no_build:
        say("Building the plug-in and the test host in %s ..." % build)
        subprocess.run(["cmake", "-S", ROOT, "-B", build], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "--target", "Torvane", "torvane_host", "-j%d" % (os.cpu_count() or 2)],
                       check=True)
    for path in (plugin, host):
        if not os.path.exists(path):
            raise RuntimeError("missing %s (build it, or name it with --plugin / --host)" % path)
    return plugin, host


class Timeline:
    """What happens to the camera while the host runs: motion, an outage of the RTSP service."""

    def __init__(self, args, camera, rtsp, work=None):
        self.args = args
        self.camera = camera
        self.rtsp = rtsp
        self.work = work
        self.snapshot = None
        self.notes = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def note(self, text):
        self.notes.append("%6.1f s  %s" % (time.monotonic() - self.start, text))

    def run(self):
        self.start = time.monotonic()
        events = []
        if self.args.motion_at > 0:
            for k in range(max(1, self.args.motion_seconds)):
                events.append((self.args.motion_at + k, "motion", "active"))
            events.append((self.args.motion_at + max(1, self.args.motion_seconds), "motion", "inactive"))
        if self.args.outage:
            begin, length = self.args.outage
            events.append((begin, "outage", "begin"))
            events.append((begin + length, "outage", "end"))
        if self.args.freeze:
            begin, length = self.args.freeze
            events.append((begin, "freeze", "begin"))
            events.append((begin + length, "freeze", "end"))
        for at, kind, what in camera_steps(self.args):
            events.append((at, kind, what))
        events.sort(key=lambda e: e[0])
        for at, kind, what in events:
            if self.stop.wait(max(0.0, self.start + at - time.monotonic())):
                return
            try:
                if kind == "snapshot":
                    path = os.path.join(self.work or ".", what)
                    if os.path.exists(path):
                        with open(path) as f:
                            self.snapshot = f.read()
                    self.note("%s %s before the restart" % (what, "copied" if self.snapshot else "MISSING"))
                elif kind == "alarm":
                    self.camera.feed_alert("IO", what)
                    self.note("camera reports alarm input 1 %s" % what)
                elif kind == "motion":
                    self.camera.feed_alert("VMD", what)
                    if what == "inactive" or not any(n.endswith("motion active") for n in self.notes):
                        self.note("camera reports motion %s" % what)
                elif kind == "freeze":
                    self.rtsp.relay.freeze(what == "begin")
                    self.note("RTSP server %s" % ("hangs" if what == "begin" else "answers again"))
                elif what == "begin":
                    self.rtsp.stop()
                    self.note("RTSP server stopped")
                else:
                    self.rtsp.start()
                    self.note("RTSP server started again")
            except Exception as e:  # the run goes on; the summary shows what happened
                self.note("%s %s failed: %s" % (kind, what, e))


PACKET = re.compile(r"^(video|audio|status|description|log|release|cipher|other|PROBLEM|progress|action)\s+(.*)$")


class HostOutput:
    """What the test host printed, read line by line as it runs: counts and the documents the checks
    need, never every packet, so a long run keeps flat memory. Progress and action lines are shown
    at once."""

    def __init__(self, live=True):
        self.live = live
        self.frames = 0
        self.key_frames = 0
        self.audio = 0
        self.status = []
        self.logs = []
        self.log_count = 0
        self.problems = []
        self.descriptions = 0
        self.sources = set()
        # The last description document of each segment between the host's actions.
        self.segments = [{"action": "start", "description": None, "frames": 0}]

    def feed(self, line):
        m = PACKET.match(line)
        if not m:
            return
        kind, rest = m.groups()
        segment = self.segments[-1]
        if kind == "video":
            source = re.search(r"source (0x[0-9a-f]+)", rest)
            if source and len(self.sources) < 64:
                self.sources.add(int(source.group(1), 16))
            self.frames += 1
            segment["frames"] += 1
            self.key_frames += bool(re.search(r"\bkey\b", rest))
        elif kind == "audio":
            self.audio += 1
        elif kind == "status":
            if len(self.status) < 100000:
                self.status.append(rest.strip())
        elif kind == "description":
            self.descriptions += 1
            if "<Devices" in rest:
                segment["description"] = rest.strip()
        elif kind == "log":
            self.log_count += 1
            lm = re.match(r"\s*(\d+)\s+(.*)$", rest)
            if lm and (int(lm.group(1)) >= 50 or len(self.logs) < 1000):
                self.logs.append((int(lm.group(1)), lm.group(2)))
        elif kind == "PROBLEM":
            self.problems.append(rest.strip())
        elif kind == "action":
            self.segments.append({"action": rest.strip(), "description": None, "frames": 0})
            if self.live:
                say("  host: %s" % rest.strip())
        elif kind == "progress" and self.live:
            say("  %s" % line.strip())

    def result(self):
        return {"video": self.frames, "key_frames": self.key_frames, "audio": self.audio, "status": self.status,
                "description": self.descriptions, "logs": self.logs, "problems": self.problems}


def parse_host_output(text):
    output = HostOutput(live=False)
    for line in text.splitlines():
        output.feed(line)
    return output.result()


def status_events(statuses):
    """The events among the status documents, in a readable form."""
    out = []
    for doc in statuses:
        for attr, label in (("Motion", "motion"), ("Loss", "video loss"), ("Alarm", "alarm"),
                            ("Connected", "connected"), ("Status", "status"), ("TransportStatus", "transport")):
            for value in re.findall(r'\b%s="(-?\d+)"' % attr, doc):
                out.append("%s=%s" % (label, value))
    return out


def probe_video(path):
    """Frames, key frames, resolution and a clean decode of the recorded file, by ffprobe/ffmpeg."""
    if not path or not os.path.exists(path) or os.path.getsize(path) == 0:
        return None
    info = {"frames": 0, "key_frames": 0, "resolution": "?", "decodes": False}
    try:
        out = subprocess.run(["ffprobe", "-v", "error", "-f", "h264", "-select_streams", "v:0", "-show_entries",
                              "frame=key_frame,width,height", "-of", "csv=p=0", path],
                             capture_output=True, text=True, timeout=120).stdout
        for line in out.splitlines():
            fields = line.split(",")
            if len(fields) >= 3 and fields[0] in ("0", "1"):
                info["frames"] += 1
                info["key_frames"] += fields[0] == "1"
                info["resolution"] = "%sx%s" % (fields[1], fields[2])
        decode = subprocess.run(["ffmpeg", "-v", "error", "-f", "h264", "-i", path, "-f", "null", "-"],
                                capture_output=True, text=True, timeout=120)
        info["decodes"] = decode.returncode == 0 and not decode.stderr.strip()
    except (OSError, subprocess.TimeoutExpired):
        pass
    return info


class Completed:
    def __init__(self, returncode):
        self.returncode = returncode


def run_host(command, work, timeout, environment=None):
    """The test host, its output read as it comes: written to host.txt and counted, progress shown."""
    output = HostOutput()
    with open(os.path.join(work, "host.txt"), "w") as log:
        process = subprocess.Popen(command, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   errors="replace", bufsize=1, env=environment)
        timer = threading.Timer(timeout, process.kill)
        timer.start()
        try:
            for line in process.stdout:
                log.write(line)
                output.feed(line)
            returncode = process.wait()
        finally:
            timer.cancel()
    return Completed(returncode), output


def run_job(args):
    plugin, host = find_programs(args)
    # A leading "-" would read as an option to the peers started with it.
    credentials = (args.user, args.password or "pw" + secrets.token_urlsafe(12))
    work = tempfile.mkdtemp(prefix="mainjob-")
    os.chmod(work, 0o700)
    rtsp = camera = tls = None
    try:
        rtsp = RtspService(args, credentials)
        camera = Camera(args, credentials, rtsp)
        environment = dict(os.environ)
        if args.transport == "rtsphs":
            # The tunnel goes to the camera's HTTP port, which hands TLS handshakes to the front.
            tls = TlsFront(work, rtsp.port)
            camera.tls_port = tls.port
            environment["TORVANE_CA_FILE"] = tls.ca
        config_path = os.path.join(work, "config.xml")
        with os.fdopen(os.open(config_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(configuration(args, credentials, camera.http_port))
        # The recording outlives the run's private folder: by default it goes next to the programs.
        video_path = os.path.abspath(args.video_out or os.path.join(args.build_dir, "mainjob-video.264"))
        os.makedirs(os.path.dirname(video_path), exist_ok=True)
        script = host_script(args, work, device_attributes(args, credentials, camera.http_port))

        say("Camera on http://127.0.0.1:%d (Digest user %s), RTSP on 127.0.0.1:%d%s" %
            (camera.http_port, credentials[0], rtsp.port, mainjob_camera.MAIN_STREAM_PATH))
        times = step_times(args)
        if times:
            say("Steps: " + ", ".join("%s at %g s" % (name, at) for name, at in sorted(times.items(), key=lambda t: t[1])))
        say("Running %s for %d s in %s ..." % (os.path.basename(host), args.seconds, work))
        timeline = Timeline(args, camera, rtsp, work)
        timeline.thread.start()
        # The fourth argument names the file for the received video.
        options = ["--progress", "%g" % args.progress]
        if args.talkback:
            options += ["--talkback", "%g:%g" % args.talkback]
        if script:
            options += ["--script", script]
        completed, output = run_host([host] + options + [plugin, config_path, str(args.seconds), video_path], work,
                                     args.seconds + 120, environment)
        timeline.stop.set()
        timeline.thread.join(5)
        saved_path = os.path.join(work, "Torvane.xml")
        saved_at_end = None
        if os.path.exists(saved_path):
            with open(saved_path) as f:
                saved_at_end = f.read()
        host_result = output.result()
        requests = camera.requests()
        alert = camera.alert_status()
        talkback = camera.talkback()
        video = probe_video(video_path)
    finally:
        if tls:
            tls.stop()
        if camera:
            camera.stop()
        if rtsp:
            rtsp.close()

    report(args, credentials, completed, host_result, requests, alert, talkback, video, timeline, rtsp, camera)
    say("")
    say("== Steps")
    step_failures = check_steps(args, output, requests, timeline.snapshot, saved_at_end, credentials[1])
    if saved_at_end and credentials[1] in saved_at_end:
        step_failures.append("the camera's password is in Torvane.xml in clear")
    connections = rtsp.relay.connections.get("rtsp", 0) + camera.front.connections.get("tunnel", 0)
    failures = judge(args, completed, host_result, video, talkback, connections, step_failures)
    if video:
        say("Video: %s (ffplay -f h264 %s)" % (video_path, video_path))
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    else:
        say("Work folder kept: %s" % work)
    return 1 if failures else 0


def redact(text, secret):
    return text.replace(secret, "***") if secret else text


def report(args, credentials, completed, result, requests, alert, talkback, video, timeline, rtsp, camera):
    secret = credentials[1]
    say("")
    say("== Camera events during the run")
    for line in timeline.notes or ["(none)"]:
        say("  " + line)
    say("== Status documents received by the host (%d)" % len(result["status"]))
    for doc in result["status"][: args.max_lines]:
        say("  " + redact(doc, secret))
    if len(result["status"]) > args.max_lines:
        say("  ... %d more" % (len(result["status"]) - args.max_lines))
    errors = [(level, text) for level, text in result["logs"] if level >= 50]
    say("== Plug-in warnings and errors (%d of %d log lines)" % (len(errors), len(result["logs"])))
    for level, text in errors[: args.max_lines]:
        say("  %3d %s" % (level, redact(text, secret)))
    say("== Requests the camera answered (%d)" % len(requests))
    counts = {}
    for r in requests:
        key = "%s %s -> %d" % (r["method"], r["path"], r["status"])
        counts[key] = counts.get(key, 0) + 1
    for key, n in list(counts.items())[: args.max_lines]:
        say("  %s%s" % (key, " (x%d)" % n if n > 1 else ""))
    for problem in result["problems"]:
        say("PROBLEM " + redact(problem, secret))
    # The description document carries the password to the host by design; log lines and status
    # documents never may.
    if secret and (any(secret in text for _, text in result["logs"]) or any(secret in d for d in result["status"])):
        say("PROBLEM the camera's password appears in a log line or a status document")

    frames = result["video"]
    events = status_events(result["status"])
    motion_on = events.count("motion=1")
    talk_bytes = sum(len(r["data"]) // 2 for r in talkback)
    if video:
        recorded = "file %d frames, %d key, %s, %s" % (video["frames"], video["key_frames"], video["resolution"],
                                                       "decodes cleanly" if video["decodes"] else "DECODE ERRORS")
    else:
        recorded = "no file"
    key_frames = result["key_frames"]
    say("")
    say("SUMMARY frames=%d key_frames=%s resolution=%s | motion_events=%d connection_lost=%d statuses=%d | %s | "
        "alert_stream_openings=%d talkback_bytes=%d rtsp_connections=%d requests=%d host_exit=%d" %
        (frames, key_frames if key_frames or frames == 0 else "?", video["resolution"] if video else "?",
         motion_on, events.count("status=1"), len(result["status"]), recorded, alert.get("openings", 0), talk_bytes,
         rtsp.relay.connections.get("rtsp", 0) + camera.front.connections.get("tunnel", 0), len(requests), completed.returncode))


def judge(args, completed, result, video, talkback, connections, step_failures=()):
    failures = list(step_failures) if args.strict else []
    if completed.returncode != 0:
        failures.append("the test host reported problems (exit %d)" % completed.returncode)
    if args.strict:
        if not result["video"]:
            failures.append("no video frame reached the host")
        if args.motion_at > 0 and "motion=1" not in status_events(result["status"]):
            failures.append("no motion event reached the host")
        if video is None:
            failures.append("the host wrote no video file")
        elif not video["decodes"]:
            failures.append("the recorded video does not decode cleanly")
        if args.talkback and not any(r["data"] for r in talkback):
            failures.append("no talk-back audio reached the camera")
        events = status_events(result["status"])
        if args.outage and "status=1" not in events:
            failures.append("the outage of the RTSP server was not reported as a lost connection")
        if args.outage and connections < 2:
            failures.append("the stream did not connect again after the outage")
    for f in failures:
        say("FAILED: " + f)
    if not failures:
        say("RESULT: ok")
    return failures


# ---------------------------------------------------------------- the scenario's steps

# The host's PTZ, relay, stream and device documents, what the camera does meanwhile, and how each
# step is checked. Times are seconds into the run.
RESIZED = (320, 240)


def step_times(args):
    """When each step happens; a run too short for a step leaves it out."""
    if args.steps == "none":
        return {}
    total = args.seconds
    times = {}
    if total >= 14:
        times.update(relay=11.0, alarm=12.5)
        if args.camera == "dome":
            times["ptz"] = 8.0
    if total >= 28:
        # The restart leaves the device some seconds to come back and stream before it is removed.
        times.update(resolution=float(round(total * 0.65)), restart=float(round(max(total * 0.7, total - 12.0))),
                     remove=total - 3.0)
    return times


def camera_steps(args):
    """The camera's part of the steps: the alarm input, and a copy of Torvane.xml just before the restart."""
    times = step_times(args)
    out = []
    if "alarm" in times:
        out += [(times["alarm"], "alarm", "active"), (times["alarm"] + 1.0, "alarm", "inactive")]
    if "restart" in times:
        out.append((times["restart"] - 0.5, "snapshot", "Torvane.xml"))
    return out


def command(children):
    return ('<Qarn><Devices ID="%d"><Device Number="%d">%s</Device></Devices></Qarn>\n'
            % (PLUGIN_ID, DEVICE_NUMBER, children))


def device_configuration(attributes, children=""):
    return ('<Qarn Delta="1"><Devices ID="%d"><Device Number="%d" %s>%s</Device></Devices></Qarn>\n'
            % (PLUGIN_ID, DEVICE_NUMBER, attributes, children))


def host_script(args, work, attributes):
    """The test host's script: (seconds, action, document) lines, the documents written into the work folder."""
    times = step_times(args)
    lines = []

    def document(at, kind, name, text):
        path = os.path.join(work, name)
        # A configuration document holds the camera's password: readable by this user only.
        with os.fdopen(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(text)
        lines.append("%g %s %s" % (at, kind, path))

    if "ptz" in times:
        at = times["ptz"]
        ptz = '<Video><Input Number="0" Opcode="%d" Parm="%d"/></Video>'
        document(at, "write", "ptz-pan.xml", command(ptz % (34, 20)))
        # Moves are pushed as the input's PTZ state on an idle pass: the stop comes a while later, so
        # the pan is not overtaken before it is sent.
        document(at + 1.5, "write", "ptz-stop.xml", command(ptz % (32, 0)))
        document(at + 2.0, "write", "ptz-preset.xml", command(ptz % (60, 2)))
    if "relay" in times:
        at = times["relay"]
        relay = '<Trigger><Output Number="0" Time="%d" Milliseconds="0" Action="1" Alarm="%d"/></Trigger>'
        document(at, "write", "relay-on.xml", command(relay % (0, 1)))
        # An end time already past: the relay goes back to rest at once.
        document(at + 1.0, "write", "relay-off.xml", command(relay % (0, 0)))
    if "resolution" in times:
        # As the host does: the whole Device element with the changed stream in it.
        document(times["resolution"], "ioctl", "resolution.xml", device_configuration(
            attributes, '<Codec><Encoder Number="0"><Channel Number="0" Width="%d" Height="%d"/></Encoder></Codec>' % RESIZED))
    if "restart" in times:
        lines.append("%g restart" % times["restart"])
    if "remove" in times:
        document(times["remove"], "ioctl", "remove.xml", device_configuration('ipAddress=""'))
    path = os.path.join(work, "script.txt")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path if lines else None


def device_element(description):
    """The camera's Device element of a description document, without what changes with the stream's
    state (Running) or comes from stream settings that a restart does not apply yet."""
    import xml.etree.ElementTree as ET
    if not description:
        return None
    text = description[description.find("<Qarn"):] if "<Qarn" in description else description
    try:
        root = ET.fromstring(text)
    except ET.ParseError:
        return None
    for device in root.iter("Device"):
        if device.get("Number") == str(DEVICE_NUMBER):
            for element in device.iter():
                element.attrib.pop("Running", None)
                if element.tag == "Channel":
                    element.attrib.pop("Quality", None)
                    for settings in element.findall("StreamSettings"):
                        element.remove(settings)
            return ET.tostring(device, encoding="unicode")
    return None


def check_steps(args, output, requests, snapshot, saved_at_end, secret):
    """One line per step: ok, FAILED with what was missing, or SKIPPED with why. Returns the failures."""
    times = step_times(args)
    failures = []
    puts = [r for r in requests if r["method"] == "PUT"]

    def step(name, ok, text, skipped=None):
        if skipped:
            say("STEP %-10s SKIPPED: %s" % (name, skipped))
        elif ok:
            say("STEP %-10s ok: %s" % (name, text))
        else:
            say("STEP %-10s FAILED: %s" % (name, text))
            failures.append("step %s: %s" % (name, text))

    # The host matches arriving frames to the channels the description names by their ID.
    described = set()
    for segment in output.segments:
        for channel_id in re.findall(r'<Channel Number="\d+"[^>]*? ID="(\d+)"', segment["description"] or ""):
            described.add(int(channel_id))
    unmatched = sorted(output.sources - described)
    if output.sources:
        step("channel-ids", not unmatched, "frames arrived from %s; described channels %s" % (
            ", ".join("0x%08x" % a for a in sorted(output.sources)),
            "hold them all" if not unmatched else "LACK " + ", ".join("0x%08x" % a for a in unmatched)))
    if "ptz" in times:
        moves = sum(1 for r in puts if r["path"] == "/ISAPI/PTZCtrl/channels/1/continuous")
        gotos = sum(1 for r in puts if r["path"] == "/ISAPI/PTZCtrl/channels/1/presets/2/goto")
        step("ptz", moves >= 1 and gotos >= 1,
             "the camera was moved %d times (pan, stop) and asked for preset 2 %d times" % (moves, gotos))
    if "relay" in times:
        triggers = [r for r in puts if r["path"] == "/ISAPI/System/IO/outputs/1/trigger"]
        reported = any('<Output Number="0" Alarm="1"' in d for d in output.status)
        states = ["high" if "<outputState>high" in r["body"] else "low" for r in triggers]
        step("relay", len(triggers) >= 2 and reported,
             "relay 1 was switched %s; the host %s the relay's report" % (
                 " then ".join(states) or "never", "got" if reported else "never got"))
    if "alarm" in times:
        seen = sum(1 for d in output.status if '<Trigger><Input Number="0" Alarm="1"' in d)
        ended = sum(1 for d in output.status if '<Trigger><Input Number="0" Alarm="0"' in d)
        step("alarm", seen >= 1, "the host saw alarm input 0 active %d times, inactive %d times" % (seen, ended))
    if "resolution" in times:
        # The camera's element carries its options as an attribute: <videoResolutionWidth opt="...">.
        width = re.compile(r"<videoResolutionWidth(\s[^>]*)?>%d<" % RESIZED[0])
        asked = [r for r in puts if r["path"].startswith("/ISAPI/Streaming/channels/1") and width.search(r["body"])]
        if asked:
            step("resolution", True, "the camera was asked for %dx%d" % RESIZED)
        else:
            step("resolution", False, "the camera was never asked for %dx%d" % RESIZED)
    if "restart" in times:
        index = next((i for i, seg in enumerate(output.segments) if seg["action"].endswith(" restart")), None)
        if index is None:
            step("restart", False, "the host never restarted the plug-in")
        else:
            before = next((seg["description"] for seg in reversed(output.segments[:index]) if seg["description"]), None)
            after = output.segments[index]["description"]
            same = device_element(before) is not None and device_element(before) == device_element(after)
            frames = output.segments[index]["frames"]
            stored = snapshot or ""
            enciphered = '<Device Number="%d"' % DEVICE_NUMBER in stored and "encrypt=" in stored and \
                (not secret or secret not in stored)
            step("restart", same and frames > 0 and enciphered,
                 "the device came back from Torvane.xml %s, %d frames after the restart; the file %s" % (
                     "with the same description" if same else "with ANOTHER description" if after else
                     "WITHOUT a description", frames,
                     "holds the password enciphered" if enciphered else "DOES NOT hold the device as it should"))
    if "remove" in times:
        last = output.segments[-1] if output.segments[-1]["action"].endswith("remove.xml") else None
        gone = last is not None and last["description"] is not None and \
            '<Device Number="%d"' % DEVICE_NUMBER not in last["description"]
        unsaved = saved_at_end is not None and '<Device Number="%d"' % DEVICE_NUMBER not in saved_at_end
        step("remove", gone and unsaved, "the device %s from the description and %s from Torvane.xml" % (
            "is gone" if gone else "was NOT removed", "gone" if unsaved else "NOT removed"))
    return failures


# ---------------------------------------------------------------- serve and selftest

def start_camera(args):
    # A leading "-" would read as an option to the peers started with it.
    credentials = (args.user, args.password or "pw" + secrets.token_urlsafe(12))
    rtsp = RtspService(args, credentials)
    camera = Camera(args, credentials, rtsp)
    return credentials, rtsp, camera


def serve(args):
    credentials, rtsp, camera = start_camera(args)
    try:
        say(json.dumps({"http": camera.http_port, "control": camera.control_port, "rtsp": rtsp.port,
                        "user": credentials[0]}))
        say("Camera: curl --digest -u %s:PASSWORD http://127.0.0.1:%d/ISAPI/System/deviceInfo" %
            (credentials[0], camera.http_port))
        say("Stream: ffprobe rtsp://%s:PASSWORD@127.0.0.1:%d%s" % (credentials[0], rtsp.port,
                                                                  mainjob_camera.MAIN_STREAM_PATH))
        say("Motion: POST http://127.0.0.1:%d/stream/feed (see tools/devicesim/devicesim_streams.py)" %
            camera.control_port)
        if args.password is None:
            say("(the password was made up for this run; name one with --password to use these lines)")
        say("Lines on stdin: stop-rtsp, start-rtsp, freeze-rtsp, thaw-rtsp, motion-active, motion-inactive; "
            "end of input stops.")
        try:
            for line in sys.stdin:
                command = line.strip()
                if command == "stop-rtsp":
                    rtsp.stop()
                elif command == "start-rtsp":
                    if rtsp.server is None:
                        rtsp.start()
                elif command in ("freeze-rtsp", "thaw-rtsp"):
                    rtsp.relay.freeze(command == "freeze-rtsp")
                elif command in ("motion-active", "motion-inactive"):
                    camera.feed_alert("VMD", command.split("-")[1])
                elif command:
                    say("unknown command %s" % command)
                    continue
                say("done %s" % command)
        except KeyboardInterrupt:
            pass
    finally:
        camera.stop()
        rtsp.close()
    return 0


def digest_opener(url, credentials):
    manager = urllib.request.HTTPPasswordMgrWithDefaultRealm()
    manager.add_password(None, url, credentials[0], credentials[1])
    return urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(manager))


def ffprobe_stream(url, transport="tcp"):
    try:
        out = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", transport, "-show_entries",
                              "stream=codec_name,width,height", "-of", "csv=p=0", url],
                             capture_output=True, text=True, timeout=30)
        return out.stdout.strip()
    except subprocess.TimeoutExpired:
        return ""


def selftest(args):
    """Everything up to the plug-in: the camera answers, streams, reports motion and takes talk-back."""
    credentials, rtsp, camera = start_camera(args)
    failures = []

    def check(ok, text):
        say("%s %s" % ("ok  " if ok else "FAIL", text))
        if not ok:
            failures.append(text)

    try:
        base = "http://127.0.0.1:%d" % camera.http_port
        opener = digest_opener(base, credentials)
        with opener.open(base + "/ISAPI/System/deviceInfo", timeout=10) as reply:
            body = reply.read().decode("utf-8")
        kind = "IPDome" if args.camera == "dome" else "IPCamera"
        check("<deviceType>%s</deviceType>" % kind in body, "device information over Digest")
        try:
            urllib.request.urlopen(base + "/ISAPI/System/deviceInfo", timeout=10)
            check(False, "a request without credentials is refused")
        except urllib.error.HTTPError as e:
            check(e.code == 401, "a request without credentials is refused")
        with opener.open(base + "/ISAPI/Security/adminAccesses", timeout=10) as reply:
            check("<portNo>%d</portNo>" % rtsp.port in reply.read().decode("utf-8"), "the RTSP port is the relay's")
        put = urllib.request.Request(base + "/ISAPI/System/TwoWayAudio/channels/1/open", data=b"", method="PUT")
        with opener.open(put, timeout=10) as reply:
            check("<sessionId>" in reply.read().decode("utf-8"), "two-way audio opens with a session id")

        # The alert stream: a reader sees a fed motion event.
        seen = {}

        def read_alerts():
            try:
                with opener.open(base + "/ISAPI/Event/notification/alertStream", timeout=10) as reply:
                    seen["type"] = reply.headers.get("Content-Type", "")
                    data = b""
                    while b"</EventNotificationAlert>" not in data:
                        chunk = reply.read1(4096)
                        if not chunk:
                            break
                        data += chunk
                    seen["data"] = data
            except Exception as e:
                seen["error"] = str(e)

        reader = threading.Thread(target=read_alerts, daemon=True)
        reader.start()
        for _ in range(100):
            if camera.alert_status()["open"] > 0:
                break
            time.sleep(0.05)
        camera.feed_alert("VMD", "active")
        reader.join(10)
        data = seen.get("data", b"")
        check("boundary=" + mainjob_camera.BOUNDARY in seen.get("type", ""), "the alert stream is multipart")
        check(b"<eventType>VMD</eventType>" in data and b"<eventState>active</eventState>" in data,
              "a fed motion event reaches the alert stream's reader")

        # Talk-back: raw bytes of one long POST without length reach the sink.
        payload = bytes(range(256)) * 8
        conn = socket.create_connection(("127.0.0.1", camera.http_port), timeout=10)
        conn.sendall(b"POST /ISAPI/System/TwoWayAudio/channels/1/audioData HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     b"Content-Type: application/octet-stream\r\n\r\n")
        # The simulator asks for credentials first; the sink only counts an authenticated upload.
        answer = conn.recv(4096)
        conn.close()
        check(b" 401 " in answer, "an upload without credentials is refused")
        camera.post("/config", {"auth": "none"})
        conn = socket.create_connection(("127.0.0.1", camera.http_port), timeout=10)
        conn.sendall(b"POST /ISAPI/System/TwoWayAudio/channels/1/audioData HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     b"Content-Type: application/octet-stream\r\n\r\n" + payload)
        conn.shutdown(socket.SHUT_WR)
        conn.recv(4096)
        conn.close()
        camera.post("/config", {"auth": args.http_auth})
        received = bytes.fromhex(camera.talkback()[-1]["data"]) if camera.talkback() else b""
        check(received == payload, "talk-back bytes reach the sink unchanged")

        # The stream, through the relay, with the camera's credentials; then an outage and a restart.
        url = "rtsp://%s:%s@127.0.0.1:%d%s?transportmode=unicast" % (
            credentials[0], credentials[1], rtsp.port, mainjob_camera.MAIN_STREAM_PATH)
        expected = "h264,%d,%d" % (args.width, args.height)
        check(ffprobe_stream(url) == expected, "ffprobe reads the main stream over TCP")
        check(ffprobe_stream(url, "udp") == expected, "ffprobe reads the main stream over UDP")
        tunnel = "rtsp://%s:%s@127.0.0.1:%d%s" % (credentials[0], credentials[1], camera.http_port,
                                                  mainjob_camera.MAIN_STREAM_PATH)
        check(ffprobe_stream(tunnel, "http") == expected,
              "ffprobe reads the main stream tunnelled through the camera's HTTP port")
        rtsp.stop()
        check(ffprobe_stream(url) == "", "nothing streams while the RTSP server is stopped")
        rtsp.start()
        check(ffprobe_stream(url) == expected, "the stream is back on the same port after a restart")
    finally:
        camera.stop()
        rtsp.close()
    say("selftest: %s" % ("passed" if not failures else "%d failed" % len(failures)))
    return 1 if failures else 0


# ---------------------------------------------------------------- command line

def outage(text):
    if text in ("none", "auto"):
        return None if text == "none" else text
    begin, _, length = text.partition(":")
    return float(begin), float(length or "5")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=int, default=30, help="how long the host records (default 30)")
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--plugin", help="the plug-in library (default: in the build folder)")
    parser.add_argument("--host", help="the test host program (default: in the build folder)")
    parser.add_argument("--no-build", action="store_true", help="never build missing programs")
    parser.add_argument("--transport", choices=["tcp", "udp", "rtsph", "rtsphs"],
                        help="the device option that chooses the stream's transport")
    parser.add_argument("--width", type=int, default=640)
    parser.add_argument("--height", type=int, default=360)
    parser.add_argument("--fps", type=int, default=25)
    parser.add_argument("--user", default="admin")
    parser.add_argument("--password", help="the camera's password (default: made up for the run)")
    parser.add_argument("--http-auth", default="digest", choices=["none", "basic", "digest", "any"])
    parser.add_argument("--rtsp-auth", default="digest", choices=["none", "basic", "digest"])
    parser.add_argument("--motion-at", type=float, default=6.0,
                        help="seconds into the run when the camera sees motion (0: never)")
    parser.add_argument("--motion-seconds", type=int, default=3)
    parser.add_argument("--outage", type=outage, default="auto",
                        help="START:LENGTH seconds of RTSP server downtime (default: 4 s from 25%% of a run of "
                             "at least 28 s, so the lost connection and the reconnect show; none: no outage)")
    parser.add_argument("--talkback", type=outage, default=(4.0, 3.0),
                        help="START:LENGTH seconds in which the host sends talk-back audio (default 4:3; none)")
    parser.add_argument("--freeze", type=outage,
                        help="START:LENGTH seconds in which the RTSP server keeps its connections but sends nothing")
    parser.add_argument("--video-out",
                        help="where the host writes the video it received (default: mainjob-video.264 in the build folder)")
    parser.add_argument("--max-lines", type=int, default=40)
    parser.add_argument("--camera", choices=["dome", "fixed"], default="dome",
                        help="a PTZ dome (the default, for the PTZ step) or a fixed camera")
    parser.add_argument("--steps", choices=["all", "none"], default="all",
                        help="the host's PTZ, relay, alarm input, resolution, restart and removal steps (default all)")
    parser.add_argument("--progress", type=float, default=5.0,
                        help="seconds between the progress lines while the host records (default 5; 0: none)")
    parser.add_argument("--strict", action="store_true", default=True,
                        help="fail unless video, the motion event, the outage and talk-back show (the default)")
    parser.add_argument("--no-strict", dest="strict", action="store_false",
                        help="only fail when the test host reports problems")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("--serve", action="store_true", help="only run the camera and its RTSP server")
    parser.add_argument("--selftest", action="store_true", help="check the camera and the RTSP server")
    args = parser.parse_args()
    if args.outage == "auto":
        # The stream notices a silent server after about 9 s; the run must outlast that and the reconnect.
        # A quarter into the run, so the lost connection (about 9 s after the frames stop) and the
        # reconnect come before the restart step.
        args.outage = (max(6, round(args.seconds * 0.25)), 4.0) if args.seconds >= 28 else None

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        if args.selftest:
            return selftest(args)
        if args.serve:
            return serve(args)
        return run_job(args)
    except (RuntimeError, subprocess.CalledProcessError, subprocess.TimeoutExpired, OSError) as e:
        say("FAILED: %s" % e)
        return 1


if __name__ == "__main__":
    sys.exit(main())
